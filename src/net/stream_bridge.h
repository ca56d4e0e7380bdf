// Internal: curl (7.88) calls connect() on every socket it is handed, even one
// marked as already connected. On a TCP socket whose own non-blocking connect
// finished that call returns 0; on any other stream socket (a Unix socket to
// the USB multiplexer, say) it fails. Such a stream is therefore handed to curl
// as a loopback TCP connection whose bytes a relay carries across.
#pragma once

#include "net/dial.h"

namespace qk::net::detail {

// Whether curl can take fd as it is: a TCP socket (IPv4 or IPv6).
bool IsTCP(int fd);

// A TCP socket connected over 127.0.0.1 to a relay that copies bytes both
// ways between it and stream, until either side ends; the relay then closes
// both. The socket is connected the way DialTCP connects.
Result<Fd> BridgeToTCP(Fd stream);

}  // namespace qk::net::detail
