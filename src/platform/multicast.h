// Socket options for multicast over IPv4 UDP sockets.
#pragma once

#include "base/result.h"
#include "platform/net_interfaces.h"

namespace qk::platform {

// Multicast sent on fd leaves by the interface that holds addr.
Result<void> SetMulticastInterface(int fd, Ipv4 addr);

// Lets other programs on the machine bind the same port (multicast DNS
// responders share 5353). Call before bind.
Result<void> ShareAddress(int fd);

// Joins group on the interface with this index and address.
Result<void> JoinMulticastGroup(int fd, Ipv4 group, int ifIndex, Ipv4 ifAddr);

}  // namespace qk::platform
