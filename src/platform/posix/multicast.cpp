/*
 * Sets socket options for multicast: the outgoing interface, sharing one address and port among
 * several sockets, and joining a group on an interface. Addresses arrive in host byte order and
 * are turned into network order with htonl.
 */
#include "platform/multicast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/sys_error.h"

namespace qk::platform {

Result<void> SetMulticastInterface(SocketHandle fd, Ipv4 addr) {
  in_addr a{htonl(addr)};
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) {
    return Fail(LastSysErr("setsockopt IP_MULTICAST_IF", ""));
  }
  return {};
}

Result<void> ShareAddress(SocketHandle fd) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Fail(LastSysErr("setsockopt SO_REUSEADDR", ""));
  }
  // Responders such as avahi set both; the port is only shared when every
  // holder does.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return Fail(LastSysErr("setsockopt SO_REUSEPORT", ""));
  }
  return {};
}

Result<void> JoinMulticastGroup(SocketHandle fd, Ipv4 group, int ifIndex, Ipv4 ifAddr) {
  // Zeroing first leaves no stray bytes in the fields that are not set below.
  ip_mreqn m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_address.s_addr = htonl(ifAddr);
  m.imr_ifindex = ifIndex;
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    return Fail(LastSysErr("setsockopt IP_ADD_MEMBERSHIP", ""));
  }
  return {};
}

}  // namespace qk::platform
