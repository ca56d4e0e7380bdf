#include "discovery/mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "discovery/internal/collector.h"
#include "discovery/internal/dns.h"
#include "net/dial.h"
#include "platform/multicast.h"
#include "platform/net_interfaces.h"

namespace qk::discovery {

namespace {

constexpr platform::Ipv4 kGroup = 0xE00000FB;  // 224.0.0.251
constexpr uint16_t kPort = 5353;
constexpr size_t kDatagram = 9000;

struct McastIface {
  platform::NetInterface iface;
  platform::Ipv4 addr = 0;
};

Result<std::vector<McastIface>> multicastInterfaces() {
  auto list = QK_TRY(platform::NetInterfaces());
  std::vector<McastIface> out;
  for (auto& i : list) {
    if (!i.up || !i.multicast || i.loopback) continue;
    for (const auto& a : i.addrs) {
      if ((a.addr & 0xFFFF0000) == 0xA9FE0000) continue;  // link-local 169.254.0.0/16
      out.push_back({i, a.addr});
      break;
    }
  }
  return out;
}

Result<void> setMulticastInterface(int fd, platform::Ipv4 addr) { return platform::SetMulticastInterface(fd, addr); }

sockaddr_in sockAddr(platform::Ipv4 addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(port);
  return sa;
}

// Bound to a free port: responders answer its queries to it directly.
net::Fd querySocket(const McastIface& m) {
  net::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  auto any = sockAddr(0, 0);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {};
  if (!setMulticastInterface(fd.Get(), m.addr)) return {};
  return fd;
}

// On 5353 beside other responders, for answers sent to the group.
net::Fd listenSocket(const McastIface& m) {
  net::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (!platform::ShareAddress(fd.Get())) return {};
  auto any = sockAddr(0, kPort);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {};
  if (!platform::JoinMulticastGroup(fd.Get(), kGroup, m.iface.index, m.addr)) return {};
  if (!setMulticastInterface(fd.Get(), m.addr)) return {};
  return fd;
}

// Reads datagrams until wake is signalled; one buffer for all of them.
void readLoop(int fd, int wake, Collector& collector) {
  std::vector<uint8_t> buf(kDatagram);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents) return;
      continue;
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;
    }
    auto records = ParseResponse(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!records || records->empty()) continue;  // malformed, or nothing of interest
    std::optional<Ipv4Bytes> source;
    if (fromLen >= sizeof from && from.sin_family == AF_INET) {
      uint32_t a = ntohl(from.sin_addr.s_addr);
      source = Ipv4Bytes{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    }
    collector.Add(*records, source);
  }
}

void sendQuery(const std::vector<net::Fd>& sockets) {
  auto group = sockAddr(kGroup, kPort);
  for (const auto& s : sockets) {
    (void)::sendto(s.Get(), kQuery.data(), kQuery.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&group), sizeof group);
  }
}

}  // namespace

Result<std::vector<Candidate>> Browse(const Context& parent, Clock::duration total) {
  auto [ctx, cancel] = WithTimeout(parent, total);
  auto ifaces = multicastInterfaces();
  if (!ifaces) {
    cancel();
    return Fail(ifaces.error());
  }
  std::vector<net::Fd> sockets;
  for (const auto& m : *ifaces) {
    if (auto q = querySocket(m)) sockets.push_back(std::move(q));
    if (auto l = listenSocket(m)) sockets.push_back(std::move(l));
  }

  Collector collector;
  net::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::vector<std::jthread> readers;
  if (wake) {
    for (const auto& s : sockets) {
      readers.emplace_back([fd = s.Get(), w = wake.Get(), &collector] { readLoop(fd, w, collector); });
    }
  }
  // Without a way to stop readers nothing is read; browsing still lasts total.
  if (readers.empty()) sockets.clear();

  // Each send waits for its moment; one whose moment never comes is skipped.
  if (!ctx.Done()) sendQuery(sockets);
  if (!ctx.WaitFor(total / 3)) sendQuery(sockets);
  ctx.Wait();

  if (wake) {
    uint64_t one = 1;
    (void)!::write(wake.Get(), &one, sizeof one);
  }
  readers.clear();  // joins
  sockets.clear();
  cancel();
  return collector.Candidates();
}

}  // namespace qk::discovery
