/*
 * Lists the IPv4 interfaces with their index, name, state, flags and unicast addresses, read from
 * GetAdaptersAddresses. The records go into a buffer grown as the call asks, then are walked by
 * their Next links; each address's prefix length becomes a mask through maskOf. Loopback
 * interfaces are kept and marked.
 */
#include "platform/net_interfaces.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdint>

#include "platform/sys_error.h"

namespace qk::platform {
namespace {

// The mask of a prefix length: 24 gives 255.255.255.0.
Ipv4 maskOf(unsigned prefix) { return prefix == 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1); }

}  // namespace

Result<std::vector<NetInterface>> NetInterfaces() {
  // Anycast, multicast and DNS server lists are left out; only the unicast addresses are read.
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16384;
  std::vector<uint64_t> buf;  // 8-byte words keep the records aligned
  // Starts as an overflow so the loop makes its first call.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the calls; a few tries are plenty.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    // On overflow the call sets size to what it needs, and the next pass allocates that many
    // bytes.
    rc = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // No interface at all is an empty list, not a failure.
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (rc != ERROR_SUCCESS) return Fail(SysErr("GetAdaptersAddresses", "", rc));

  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface ni;
    ni.index = static_cast<int>(a->IfIndex);
    ni.name = a->AdapterName ? a->AdapterName : "";
    ni.up = a->OperStatus == IfOperStatusUp;
    ni.multicast = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
    ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      // AF_INET was asked for, but each address is still checked before it is read as a
      // sockaddr_in.
      if (!sa || sa->sa_family != AF_INET) continue;
      Ipv4Net net;
      net.addr = ::ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
      // A prefix length of 24 gives 0xFFFFFF00.
      net.mask = maskOf(u->OnLinkPrefixLength);
      ni.addrs.push_back(net);
    }
    out.push_back(std::move(ni));
  }
  return out;
}

}  // namespace qk::platform
