/*
 * Lists the host's network interfaces from getifaddrs, which gives one entry per address. Entries
 * that share a name are folded into a single NetInterface, in first-seen order, holding all of
 * that interface's IPv4 addresses. The index and the up, multicast and loopback flags come from
 * the first entry seen for each name.
 */
#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/sys_error.h"

namespace qk::platform {

Result<std::vector<NetInterface>> NetInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(LastSysErr("getifaddrs", ""));
  std::vector<NetInterface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // A linear search by name finds the NetInterface already made for an earlier entry of the same
    // interface.
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      NetInterface ni;
      ni.name = a->ifa_name;
      ni.index = static_cast<int>(::if_nametoindex(a->ifa_name));
      ni.up = (a->ifa_flags & IFF_UP) != 0;
      ni.multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
      ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(ni));
      it = out.end() - 1;
    }
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      Ipv4Net net;
      net.addr = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      // Without a netmask, mask keeps the value Ipv4Net starts with.
      if (a->ifa_netmask) net.mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      it->addrs.push_back(net);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace qk::platform
