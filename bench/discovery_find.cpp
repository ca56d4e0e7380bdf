// The search across routes in the network rig (tests/rig): Find with a 3 s
// budget, when each route's first candidate arrives and when the search
// ends, once with every route answering (multicast DNS, the gateway phone, the
// fake USB multiplexer) and once with the probed routes silent (a gateway that
// nobody answers and a multiplexer that accepts and never replies).
//
//   tests/rig/rig.sh run --usbmux -- discovery_find [--budget-ms N] [--rounds N]
//
// Figures only. Outside the rig it searches nothing and says so.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "discovery/find.h"
#include "discovery/mdns.h"
#include "tests/rig/rig_env.h"
#include "usbmux/usbmux.h"

using namespace std::chrono;
using namespace qk;
using namespace qk::discovery;

namespace {

double Ms(Clock::duration d) { return duration<double, std::milli>(d).count(); }

// When each route first gave a candidate in one search, and when it ended.
struct Round {
  std::map<std::string, double> first;  // route -> ms from the start
  double total = 0;
  size_t found = 0;
};

Round Search(Clock::duration budget, Routes base) {
  Round r;
  std::mutex mu;
  auto start = Clock::now();
  auto mark = [&](std::string route) {
    double at = Ms(Clock::now() - start);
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
  r.total = Ms(Clock::now() - start);
  return r;
}

void Report(const char* scenario, const std::vector<Round>& rounds, Clock::duration budget) {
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
  for (double t : totals) over.push_back(t - Ms(budget));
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

  std::vector<Round> answering;
  for (int i = 0; i < rounds; ++i) answering.push_back(Search(budget, Routes{}));
  Report("answering", answering, budget);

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
  for (int i = 0; i < rounds; ++i) quiet.push_back(Search(budget, silent));
  Report("silent", quiet, budget);
  usbmux::SetDial(previous);
  for (int fd : silentPeers) ::close(fd);
  return 0;
}
