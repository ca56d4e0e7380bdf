/*
 * Waits on a set of sockets with poll(2), turning the program's portable event bits into pollfd
 * events and the returned revents back again.
 */
#include "platform/poll.h"

#include <poll.h>

#include <cerrno>
#include <vector>

#include "platform/sys_error.h"

namespace qk::platform {

Result<int> Poll(std::span<PollItem> items, std::chrono::milliseconds timeout) {
  // Up to eight items fit in a stack array; more items allocate.
  constexpr size_t kOnStack = 8;
  pollfd onStack[kOnStack];
  std::vector<pollfd> onHeap;
  pollfd* fds = onStack;
  if (items.size() > kOnStack) {
    onHeap.resize(items.size());
    fds = onHeap.data();
  }
  for (size_t i = 0; i < items.size(); ++i) {
    short ev = 0;
    if (items[i].events & kPollIn) ev |= POLLIN;
    if (items[i].events & kPollOut) ev |= POLLOUT;
    fds[i] = {items[i].socket, ev, 0};
    items[i].revents = 0;
  }
  // A negative timeout waits forever. Longer ones are capped at 2^30 ms so they fit an int.
  int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), 1 << 30));
  int n = ::poll(fds, items.size(), ms);
  if (n < 0) {
    // An interrupted wait reports zero ready items, as a timeout would, so callers loop as usual.
    if (errno == EINTR) return 0;
    return Fail(LastSysErr("poll", ""));
  }
  for (size_t i = 0; i < items.size(); ++i) {
    short got = fds[i].revents;
    short& out = items[i].revents;
    if (got & POLLIN) out |= kPollIn;
    if (got & POLLOUT) out |= kPollOut;
    // POLLERR and POLLNVAL are reported even when not asked for, and both map to kPollError.
    if (got & (POLLERR | POLLNVAL)) out |= kPollError;
    if (got & POLLHUP) out |= kPollHangup;
  }
  return n;
}

}  // namespace qk::platform
