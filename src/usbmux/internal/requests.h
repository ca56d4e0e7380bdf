// The two requests behind List and Connect, with the dialler passed in, so
// that tests can aim them at any peer and ask for a device id directly.
#pragma once

#include <vector>

#include "usbmux/internal/packet.h"
#include "usbmux/usbmux.h"

namespace qk::usbmux {

// ListDevices on a connection of its own (tag 1).
Result<std::vector<Device>> ListVia(const Context& ctx, const DialFunc& dial, const ExchangeOptions& opts = {});

// Connect for device id and port on a connection of its own (tag 2); the
// connection itself on success.
Result<net::Fd> ConnectDevice(const Context& ctx, const DialFunc& dial, int64_t id, int64_t port,
                              const ExchangeOptions& opts = {});

// The port as Connect sends it: its low 16 bits with the two bytes swapped.
int64_t SwappedPort(int64_t port);

}  // namespace qk::usbmux
