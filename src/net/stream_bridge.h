// Internal: curl (7.88) calls connect() on every socket it is handed, even one
// marked as already connected. On Linux, on a TCP socket whose own
// non-blocking connect finished, that call returns 0; on any other stream
// socket (a Unix socket to the USB multiplexer, say) it fails, and on Windows
// it fails for every socket. Such a stream is therefore handed to curl as a
// loopback TCP connection whose bytes a relay carries across.
#pragma once

#include <optional>

#include "net/dial.h"
#include "platform/socket_api.h"

namespace qk::net::detail {

// What curl is handed for a dialled stream.
struct ForCurl {
  Fd socket;
  // When set, the socket is not connected yet: curl connects it to this
  // address itself (Windows).
  std::optional<sockaddr_in> connectTo;
};

// The stream itself when curl can take it as it is (a TCP socket on Linux);
// otherwise a socket whose bytes a relay copies both ways between it and
// stream, until either side ends, and then closes both.
Result<ForCurl> PrepareForCurl(Fd stream);

}  // namespace qk::net::detail
