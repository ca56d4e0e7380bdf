#include "platform/multicast.h"

// winsock2.h before windows.h: the old winsock.h numbers the multicast options
// differently, and a socket option with the wrong number fails or does
// something else.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/sys_error.h"

namespace qk::platform {
namespace {

Result<void> setOption(SocketHandle fd, int level, int name, const void* value, int size, std::string_view what) {
  if (::setsockopt(static_cast<SOCKET>(fd), level, name, static_cast<const char*>(value), size) != 0) {
    return Fail(SysErr(what, "", ::WSAGetLastError()));
  }
  return {};
}

}  // namespace

Result<void> SetMulticastInterface(SocketHandle fd, Ipv4 addr) {
  // Winsock takes the interface's IPv4 address, 4 bytes in network order.
  IN_ADDR a{};
  a.s_addr = ::htonl(addr);
  return setOption(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a, "setsockopt IP_MULTICAST_IF");
}

Result<void> ShareAddress(SocketHandle fd) {
  // SO_REUSEADDR alone shares a port on Windows; responders on 5353 set it too.
  BOOL one = TRUE;
  return setOption(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one, "setsockopt SO_REUSEADDR");
}

Result<void> JoinMulticastGroup(SocketHandle fd, Ipv4 group, int /*ifIndex*/, Ipv4 ifAddr) {
  // ip_mreq names the interface by its address; the index is not needed here.
  ip_mreq m{};
  m.imr_multiaddr.s_addr = ::htonl(group);
  m.imr_interface.s_addr = ::htonl(ifAddr);
  return setOption(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m, "setsockopt IP_ADD_MEMBERSHIP");
}

}  // namespace qk::platform
