// The one dial function for every phone address: USB multiplexer hosts
// ("<serial>.usbmux:<port>") through the multiplexer, everything else by TCP.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/dial.h"

namespace qk::discovery {

// A net::DialFunc: the session passes it to every phone client it opens, and
// Probe uses it. network is "tcp"; address is "host:port" ("[v6]:port").
// A multiplexer host is reached by usbmux::Connect, whose failure (not
// attached, no service, refused) comes back unchanged; other hosts by TCP
// with a connect limit of 10 s and a keep-alive period of 15 s.
Result<net::Fd> Dial(const Context& ctx, std::string_view network, std::string_view address);

}  // namespace qk::discovery
