/*
 * Browses multicast DNS over every interface that is up and multicast-capable, not loopback, and
 * has an IPv4 address outside link-local. Each such interface gets a query socket on a free port
 * and a listening socket on 5353 joined to the group. One reader thread per socket parses
 * datagrams into a shared Collector, while Browse sends the query twice and waits out the timeout.
 * A Wake handle stops the readers, which are joined before the sockets close and the collector is
 * read.
 */
#include "discovery/mdns.h"

#include <thread>

#include "discovery/internal/collector.h"
#include "discovery/internal/dns.h"
#include "net/dial.h"
#include "platform/multicast.h"
#include "platform/net_interfaces.h"
#include "platform/poll.h"
#include "platform/socket_api.h"
#include "platform/wake.h"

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
    // Only the first usable address of each interface is taken, so each interface is queried once.
    if (!i.up || !i.multicast || i.loopback) continue;
    for (const auto& a : i.addrs) {
      if ((a.addr & 0xFFFF0000) == 0xA9FE0000) continue;  // link-local 169.254.0.0/16
      out.push_back({i, a.addr});
      break;
    }
  }
  return out;
}

Result<void> setMulticastInterface(platform::SocketHandle fd, platform::Ipv4 addr) {
  return platform::SetMulticastInterface(fd, addr);
}

sockaddr_in sockAddr(platform::Ipv4 addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(port);
  return sa;
}

// Non-blocking: a reader waits with Poll, a sender never waits.
net::Fd datagramSocket() {
  auto s = platform::OpenSocket(AF_INET, SOCK_DGRAM, 0, true);
  return s ? net::Fd(*s) : net::Fd();
}

// Bound to a free port: responders answer its queries to it directly.
net::Fd querySocket(const McastIface& m) {
  net::Fd fd = datagramSocket();
  if (!fd) return {};
  auto any = sockAddr(0, 0);
  // Binding to port 0 lets the system pick the port; answers sent straight back to it arrive only
  // on this socket.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {};
  if (!setMulticastInterface(fd.Get(), m.addr)) return {};
  return fd;
}

// On 5353 beside other responders, for answers sent to the group.
net::Fd listenSocket(const McastIface& m) {
  net::Fd fd = datagramSocket();
  if (!fd) return {};
  // Address sharing is set before bind so the bind to 5353 can succeed while another responder
  // holds the port.
  if (!platform::ShareAddress(fd.Get())) return {};
  auto any = sockAddr(0, kPort);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {};
  if (!platform::JoinMulticastGroup(fd.Get(), kGroup, m.iface.index, m.addr)) return {};
  if (!setMulticastInterface(fd.Get(), m.addr)) return {};
  return fd;
}

// Reads datagrams until wake is signalled; one buffer for all of them.
void readLoop(platform::SocketHandle fd, platform::SocketHandle wake, Collector& collector) {
  std::vector<uint8_t> buf(kDatagram);
  for (;;) {
    platform::PollItem items[2] = {{fd, platform::kPollIn, 0}, {wake, platform::kPollIn, 0}};
    // Waits with no timeout; only data, the wake handle or a socket condition ends the wait, so
    // stopping relies on Signal.
    if (!platform::Poll(items, std::chrono::milliseconds(-1))) return;
    if (items[1].revents) return;
    if (!(items[0].revents & platform::kPollIn)) {
      // Error or hang-up flags without readable data end the loop instead of spinning on them.
      if (items[0].revents) return;
      continue;
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    auto n = ::recvfrom(fd, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                        reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (platform::IsRetry(platform::LastSocketCode())) continue;
      return;
    }
    auto records = ParseResponse(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!records || records->empty()) continue;  // malformed, or nothing of interest
    std::optional<Ipv4Bytes> source;
    // The source is kept only when a full IPv4 address was filled in, converted from network order
    // into bytes in dotted order.
    if (static_cast<size_t>(fromLen) >= sizeof from && from.sin_family == AF_INET) {
      uint32_t a = ntohl(from.sin_addr.s_addr);
      source = Ipv4Bytes{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    }
    // The collector guards its maps with its own mutex, so all readers can add to it.
    collector.Add(*records, source);
  }
}

void sendQuery(const std::vector<net::Fd>& sockets) {
  auto group = sockAddr(kGroup, kPort);
  for (const auto& s : sockets) {
    (void)::sendto(s.Get(), reinterpret_cast<const char*>(kQuery.data()), static_cast<int>(kQuery.size()), 0,
                   reinterpret_cast<const sockaddr*>(&group), sizeof group);
  }
}

}  // namespace

Result<std::vector<Candidate>> Browse(const Context& parent, Clock::duration total) {
  // All waiting below uses ctx, so the browse lasts at most total and ends earlier if the parent
  // ends.
  auto [ctx, cancel] = WithTimeout(parent, total);
  auto ifaces = multicastInterfaces();
  if (!ifaces) {
    cancel();
    return Fail(ifaces.error());
  }
  std::vector<net::Fd> sockets;
  for (const auto& m : *ifaces) {
    // A socket that fails to set up is skipped; the other socket of the pair still serves.
    if (auto q = querySocket(m)) sockets.push_back(std::move(q));
    if (auto l = listenSocket(m)) sockets.push_back(std::move(l));
  }

  Collector collector;
  auto wake = platform::Wake::Open();
  std::vector<std::jthread> readers;
  if (wake) {
    for (const auto& s : sockets) {
      // Readers capture raw handles, so the sockets must outlive the threads; that is why readers
      // are joined before the sockets are cleared.
      readers.emplace_back([fd = s.Get(), w = wake->Handle(), &collector] { readLoop(fd, w, collector); });
    }
  }
  // Without a way to stop readers nothing is read; browsing still lasts total.
  if (readers.empty()) sockets.clear();

  // Each send waits for its moment; one whose moment never comes is skipped.
  if (!ctx.Done()) sendQuery(sockets);
  // The second query goes out a third of the way through total, unless ctx ends first.
  if (!ctx.WaitFor(total / 3)) sendQuery(sockets);
  ctx.Wait();

  // Signal must come before the join: the readers poll without a timeout and would otherwise never
  // return.
  if (wake) wake->Signal();
  readers.clear();  // joins
  sockets.clear();
  cancel();
  // Read only after every reader is joined, so no record arrives while candidates are built.
  return collector.Candidates();
}

}  // namespace qk::discovery
