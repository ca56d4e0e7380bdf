// The laptop's network adapters: name, description, IPv4 addresses with masks
// and default gateways. The description is the driver's display name on
// Windows; on Linux the driver's name, plus " usb" on the USB bus.
#pragma once

#include <vector>

#include "base/result.h"
#include "platform/net_adapters.h"

namespace qk::discovery {

using Iface = platform::NetAdapter;

Result<std::vector<Iface>> Interfaces();

}  // namespace qk::discovery
