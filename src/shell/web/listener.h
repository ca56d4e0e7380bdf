// The web shell's listening socket, bound for this program alone. Whatever
// listens on loopback is reachable by every local program, and a second
// socket on the same address and port would be handed some of the browser's
// connections (the page's link among them): no other socket may share it.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/socket.h"

namespace qk::web {

struct Listener {
  platform::SocketHandle socket = platform::kNoSocket;
  int port = 0;  // the one bound, also when 0 was asked for
};

// A non-blocking TCP listener on an IPv4 address; port 0 lets the system
// pick a free one. A port that another socket holds, in whatever way, fails.
Result<Listener> ListenExclusive(const std::string& address, int port, int backlog = 64);

}  // namespace qk::web
