/*
 * Waits on a set of sockets with WSAPoll, turning the program's poll flags into Winsock's and the
 * results back.
 */
#include "platform/poll.h"

// clang-format off
#include <winsock2.h>
// clang-format on

#include <vector>

namespace qk::platform {

Result<int> Poll(std::span<PollItem> items, std::chrono::milliseconds timeout) {
  QK_TRY(StartSockets());
  // Up to eight sockets use a stack array; more take a vector.
  constexpr size_t kOnStack = 8;
  WSAPOLLFD onStack[kOnStack];
  std::vector<WSAPOLLFD> onHeap;
  WSAPOLLFD* fds = onStack;
  if (items.size() > kOnStack) {
    onHeap.resize(items.size());
    fds = onHeap.data();
  }
  for (size_t i = 0; i < items.size(); ++i) {
    // WSAPoll refuses flags it does not know, POLLPRI among them.
    short ev = 0;
    if (items[i].events & kPollIn) ev |= POLLRDNORM;
    if (items[i].events & kPollOut) ev |= POLLWRNORM;
    fds[i] = {static_cast<SOCKET>(items[i].socket), ev, 0};
    // revents is cleared first, since the results below only OR bits into it.
    items[i].revents = 0;
  }
  // A negative timeout waits forever; longer ones are capped at 2^30 ms so they fit an int.
  int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), 1 << 30));
  int n = ::WSAPoll(fds, static_cast<ULONG>(items.size()), ms);
  if (n == SOCKET_ERROR) {
    // An interrupted wait counts as nothing ready.
    if (::WSAGetLastError() == WSAEINTR) return 0;
    return Fail(LastSocketErr("WSAPoll"));
  }
  for (size_t i = 0; i < items.size(); ++i) {
    short got = fds[i].revents;
    short& out = items[i].revents;
    if (got & (POLLRDNORM | POLLRDBAND)) out |= kPollIn;
    if (got & POLLWRNORM) out |= kPollOut;
    if (got & (POLLERR | POLLNVAL)) out |= kPollError;
    if (got & POLLHUP) out |= kPollHangup;
  }
  // n is the number of sockets with any result.
  return n;
}

}  // namespace qk::platform
