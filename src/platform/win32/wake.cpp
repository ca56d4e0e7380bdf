#include "platform/wake.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

namespace qk::platform {

Result<Wake> Wake::Open() {
  SocketHandle s = QK_TRY(OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, true));
  // Bound to a free loopback port and connected to that same address: it
  // receives only what it sends itself.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  SOCKET h = static_cast<SOCKET>(s);
  if (::bind(h, sa, len) != 0 || ::getsockname(h, sa, &len) != 0 || ::connect(h, sa, len) != 0) {
    Error err = LastSocketErr("wake-up socket");
    CloseSocket(s);
    return Fail(err);
  }
  return Wake(s);
}

Wake::~Wake() { CloseSocket(handle_); }

void Wake::Signal() const {
  // A full queue already holds a signal; nothing is lost when this one is.
  char one = 1;
  (void)::send(static_cast<SOCKET>(handle_), &one, 1, 0);
}

}  // namespace qk::platform
