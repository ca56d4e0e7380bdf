#include <fmt/format.h>

#include "platform/net_interfaces.h"

namespace qk::platform {

std::string Ipv4Text(Ipv4 addr) {
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
}

}  // namespace qk::platform
