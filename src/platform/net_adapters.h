// Network adapters as the laptop's adapter list describes them: name,
// description, IPv4 addresses with masks and default gateways.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/net_interfaces.h"

namespace qk::platform {

struct NetAdapter {
  std::string name{};  // the system's identifier of the adapter
  // The driver's display name on Windows. Elsewhere the driver's name, with
  // " usb" added when the adapter sits on the USB bus ("cdc_ether usb"), so a
  // USB tethering adapter reads like one.
  std::string desc{};
  std::vector<Ipv4Net> addrs{};  // without 0.0.0.0
  std::vector<Ipv4> gateways{};  // default gateways, without 0.0.0.0
};

// The adapters in the system's order; loopback adapters are left out.
Result<std::vector<NetAdapter>> NetAdapters();

}  // namespace qk::platform
