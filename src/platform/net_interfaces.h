// The machine's network interfaces with their flags and IPv4 addresses, and
// IPv4 addresses as numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace qk::platform {

// An IPv4 address or mask as a number in host byte order (192.168.1.20 is
// 0xC0A80114).
using Ipv4 = uint32_t;

// Dotted decimal: "192.168.1.20".
std::string Ipv4Text(Ipv4 addr);

struct Ipv4Net {
  Ipv4 addr = 0;
  Ipv4 mask = 0;
  friend bool operator==(const Ipv4Net&, const Ipv4Net&) = default;
};

struct NetInterface {
  int index = 0;
  std::string name{};
  bool up = false;
  bool multicast = false;
  bool loopback = false;
  std::vector<Ipv4Net> addrs{};  // in the system's order
};

// Every interface, in the system's order.
Result<std::vector<NetInterface>> NetInterfaces();

}  // namespace qk::platform
