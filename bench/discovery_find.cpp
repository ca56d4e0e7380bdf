// The search across routes in the network rig (tests/rig): Find with a 3 s
// budget, when each route's first candidate arrives and when the search
// ends, once with every route answering (multicast DNS, the gateway phone, the
// fake USB multiplexer) and once with the probed routes silent (a gateway that
// nobody answers and a multiplexer that accepts and never replies).
//
//   tests/rig/rig.sh run --usbmux -- discovery_find [--budget-ms N] [--rounds N]
//
// Figures only. Outside the rig it searches nothing and says so.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "discovery/find.h"
#include "discovery/mdns.h"
#include "platform/multicast.h"
#include "tests/rig/rig_env.h"
#include "usbmux/usbmux.h"

using namespace std::chrono;
using namespace qk;
using namespace qk::discovery;

namespace {

double ms(Clock::duration d) { return duration<double, std::milli>(d).count(); }

// When each route first gave a candidate in one search, and when it ended.
struct Round {
  std::map<std::string, double> first;  // route -> ms from the start
  double total = 0;
  size_t found = 0;
};

// Hears the search's own queries on the group (multicast loops back to the
// sender's machine), to time them.
class QueryEar {
 public:
  QueryEar(const std::string& iface, platform::Ipv4 addr) {
    fd_ = net::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5353);
    if (!fd_ || !platform::ShareAddress(fd_.Get()) ||
        ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        !platform::JoinMulticastGroup(fd_.Get(), 0xE00000FB, static_cast<int>(::if_nametoindex(iface.c_str())), addr)) {
      fd_.Reset();
    }
  }
  void Start(Clock::time_point start) {
    if (!fd_) return;
    thread_ = std::jthread([this, start](std::stop_token stop) {
      uint8_t buf[9000];
      while (!stop.stop_requested()) {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
        std::lock_guard lock(mu_);
        if (n == 38 && (buf[2] & 0x80) == 0 && buf[12] == 9) {
          at_.push_back(ms(Clock::now() - start));
        } else if (n >= 12 && (buf[2] & 0x80) != 0 && answer_ < 0) {
          answer_ = ms(Clock::now() - start);
        }
      }
    });
  }
  // The moments of the first two sends (each send is one datagram per socket).
  std::vector<double> Stop() {
    thread_ = {};
    std::lock_guard lock(mu_);
    lastAnswer_ = std::exchange(answer_, -1);
    std::vector<double> out;
    for (double t : at_) {
      if (out.empty() || t - out.back() > 100) out.push_back(t);
    }
    at_.clear();
    return out;
  }
  // When the first answer was heard on the group in the last search; -1: none.
  double Answer() {
    std::lock_guard lock(mu_);
    return lastAnswer_;
  }

 private:
  net::Fd fd_;
  std::jthread thread_;
  std::mutex mu_;
  std::vector<double> at_;
  double answer_ = -1, lastAnswer_ = -1;
};

Round search(Clock::duration budget, Routes base, QueryEar* ear = nullptr) {
  Round r;
  std::mutex mu;
  auto start = Clock::now();
  if (ear) ear->Start(start);
  auto mark = [&](std::string route) {
    double at = ms(Clock::now() - start);
    std::lock_guard lock(mu);
    r.first.emplace(std::move(route), at);  // keeps the first
  };
  Routes routes = base;
  routes.browse = [&](const Context& ctx, Clock::duration total) {
    auto list = (base.browse ? base.browse : Browse)(ctx, total);
    if (list && !list->empty()) mark("mdns");
    return list;
  };
  routes.probe = [&](const Context& ctx, Clock::duration limit, const Candidate& c) {
    auto p = (base.probe ? base.probe : Probe)(ctx, limit, c);
    if (!p.err) mark(std::string(ViaText(c.via)));
    return p;
  };
  r.found = Find(Background(), budget, routes).size();
  r.total = ms(Clock::now() - start);
  if (ear) {
    auto sends = ear->Stop();
    for (size_t i = 0; i < sends.size() && i < 2; ++i) r.first.emplace(fmt::format("query {} sent", i + 1), sends[i]);
    if (ear->Answer() >= 0) r.first.emplace("mdns answer on the group", ear->Answer());
  }
  return r;
}

void report(const char* scenario, const std::vector<Round>& rounds, Clock::duration budget) {
  std::map<std::string, std::vector<double>> routes;
  std::vector<double> totals;
  for (const auto& r : rounds) {
    for (const auto& [route, at] : r.first) routes[route].push_back(at);
    totals.push_back(r.total);
  }
  auto line = [&](const std::string& what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    fmt::print("{:<10} {:<26} {:>9.1f} {:>9.1f} {:>9.1f}   ({} of {} rounds)\n", scenario, what, v.front(),
               v[v.size() / 2], v.back(), v.size(), rounds.size());
  };
  for (const char* route : {"query 1 sent", "query 2 sent", "mdns answer on the group"}) {
    if (auto it = routes.find(route); it != routes.end()) line(route, it->second);
  }
  for (const char* route : {"usbmux", "gateway", "mdns"}) {
    auto it = routes.find(route);
    if (it == routes.end()) {
      fmt::print("{:<10} {:<26} {:>9} {:>9} {:>9}\n", scenario, std::string("first ") + route, "-", "-", "-");
    } else {
      line(std::string("first ") + route, it->second);
    }
  }
  line("search ends", totals);
  std::vector<double> over;
  for (double t : totals) over.push_back(t - ms(budget));
  line("beyond the budget", over);
  fmt::print("{:<10} {:<26} {:>9}\n", scenario, "candidates (last round)", rounds.back().found);
}

}  // namespace

int main(int argc, char** argv) {
  int budgetMs = 3000, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--budget-ms") budgetMs = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  auto rig = rig::Current();
  if (!rig) {
    fmt::print(stderr, "discovery_find: {}\n", rig.error());
    fmt::print(stderr, "discovery_find: run it as tests/rig/rig.sh run --usbmux -- {}\n", argv[0]);
    return 0;
  }
  Clock::duration budget = milliseconds(budgetMs);
  fmt::print("Find with a {} ms budget in the rig, {} rounds; ms from the start: min, median, max\n", budgetMs, rounds);
  fmt::print("{:<10} {:<26} {:>9} {:>9} {:>9}\n", "scenario", "", "min", "median", "max");

  QueryEar ear(rig->laptopIface, 0xC0A82A81);  // the laptop's usb0, 192.168.42.129
  std::vector<Round> answering;
  for (int i = 0; i < rounds; ++i) answering.push_back(search(budget, Routes{}, &ear));
  report("answering", answering, budget);

  // Silent routes: the gateway is an address in the rig that nobody holds, and
  // the multiplexer accepts connections and never answers. Browsing is real.
  std::vector<int> silentPeers;
  auto previous = usbmux::SetDial([&](const Context&) -> Result<net::Fd> {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(NewError("socketpair"));
    silentPeers.push_back(sv[1]);
    return net::Fd(sv[0]);
  });
  Routes silent;
  silent.interfaces = [&]() -> Result<std::vector<Iface>> {
    return std::vector<Iface>{Iface{.name = rig->laptopIface,
                                    .desc = "",
                                    .addrs = {{0xC0A82A81, 0xFFFFFF00}},  // 192.168.42.129/24
                                    .gateways = {0xC0A82A4D}}};           // 192.168.42.77: nobody
  };
  std::vector<Round> quiet;
  for (int i = 0; i < rounds; ++i) quiet.push_back(search(budget, silent));
  report("silent", quiet, budget);
  usbmux::SetDial(previous);
  for (int fd : silentPeers) ::close(fd);
  return 0;
}
