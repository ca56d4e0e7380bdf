// Internal: curl (7.88) calls connect() on every socket it is handed, even one
// marked as already connected. On Linux, on a TCP socket whose own
// non-blocking connect finished, that call returns 0; on any other stream
// socket (a Unix socket to the USB multiplexer, say) it fails, and on Windows
// it fails for every socket. Such a stream is therefore handed to curl as a
// loopback TCP connection whose bytes a relay carries across.
#pragma once

#include <chrono>
#include <future>
#include <optional>

#include "net/dial.h"
#include "platform/socket_api.h"

namespace qk::net::detail {

struct BridgeOptions {
  // How long the relay's listener waits for curl's connection. Connections
  // from anywhere else are turned away and neither end nor extend the wait.
  std::chrono::milliseconds acceptLimit = std::chrono::seconds(30);
};

// What curl is handed for a dialled stream.
struct ForCurl {
  Fd socket;
  // When set, the socket is not connected yet: curl connects it to this
  // address itself (Windows).
  std::optional<sockaddr_in> connectTo;
  // With connectTo: the outcome of the relay's wait for that connection,
  // ready once the relay holds it, or once it gave up (ErrRelayNotReached),
  // having closed its listener and the stream.
  std::shared_future<Result<void>> taken;
};

// The stream itself when curl can take it as it is (a TCP socket on Linux);
// otherwise a socket whose bytes a relay copies both ways between it and
// stream, until either side ends, and then closes both.
Result<ForCurl> PrepareForCurl(Fd stream, const BridgeOptions& opts = {});

// Sentinels.
inline const Error ErrRelayNotReached = NewError("the connection for curl never reached the relay");

}  // namespace qk::net::detail
