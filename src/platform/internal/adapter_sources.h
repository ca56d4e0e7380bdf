// Where the POSIX adapter list comes from: the kernel's routing table and the
// adapters' devices in sysfs. Separate so they can be read from test files.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net_interfaces.h"

namespace qk::platform::detail {

// The default routes with a gateway in the text of /proc/net/route, in its
// order: (interface name, gateway). Lines that do not parse are skipped.
std::vector<std::pair<std::string, Ipv4>> ParseRouteTable(std::string_view text);

// The adapter's description from sysfs under netRoot ("/sys/class/net"): its
// driver's name, plus " usb" when its device sits on the USB bus; empty for
// adapters without a device (virtual ones).
std::string AdapterDescription(const std::string& netRoot, const std::string& name);

}  // namespace qk::platform::detail
