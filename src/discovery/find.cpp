/*
 * Finds phones by running mDNS browsing alongside probes of gateway and USB multiplexer targets,
 * all under one deadline, gathering every result into one list and then merging duplicates. Routes
 * fields left unset fall back to the real browse, interface, device listing and probe functions.
 * Merge then keeps one candidate per phone, preferring a cable route, and orders the result.
 */
#include "discovery/find.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "discovery/gateway.h"
#include "discovery/mdns.h"

namespace qk::discovery {

namespace {

Routes withDefaults(Routes r) {
  if (!r.browse) r.browse = Browse;
  if (!r.interfaces) r.interfaces = Interfaces;
  if (!r.listDevices) r.listDevices = usbmux::List;
  if (!r.probe) r.probe = Probe;
  return r;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Each listed device becomes a candidate at its lower-cased serial plus .usbmux with the default
// port; a failed listing gives no targets.
std::vector<Candidate> USBTargets(const Context& ctx, const Routes& routes) {
  auto list = withDefaults(routes).listDevices(ctx);
  if (!list) return {};
  std::vector<Candidate> out;
  for (const auto& d : *list) {
    out.push_back(Candidate{.host = lower(d.serial) + ".usbmux",
                            .port = kDefaultPort,
                            .os = "ios",
                            .via = Via::kUsbmux,
                            .transport = Transport::kCable});
  }
  return out;
}

std::vector<Candidate> Find(const Context& parent, Clock::duration budget, const Routes& given) {
  Routes routes = withDefaults(given);
  // One deadline for every route: listing the multiplexer's devices or
  // probing must not stretch the search past its budget.
  auto [ctx, cancel] = WithTimeout(parent, budget);
  std::mutex mu;
  std::vector<Candidate> found;
  auto append = [&](std::vector<Candidate> more) {
    std::lock_guard lock(mu);
    for (auto& c : more) found.push_back(std::move(c));
  };
  {
    // A jthread joins when its scope ends, so the block returns only after browsing and every
    // probe finish; the probe threads are joined when the targets lambda returns.
    std::jthread browsing([&, c = ctx] {
      if (auto list = routes.browse(c, budget)) append(std::move(*list));
    });
    std::jthread targets([&, c = ctx] {
      std::vector<Candidate> all;
      if (auto ifaces = routes.interfaces()) all = GatewayTargets(*ifaces);
      for (auto& u : USBTargets(c, routes)) all.push_back(std::move(u));
      std::vector<std::jthread> probes;
      for (const auto& t : all) {
        // Each probe runs in its own thread, and a probe that fails adds nothing.
        probes.emplace_back([&, t, c] {
          auto r = routes.probe(c, budget, t);
          if (!r.err) append({r.candidate});
        });
      }
    });
  }
  cancel();
  return Merge(found);
}

std::vector<Candidate> Merge(const std::vector<Candidate>& candidates) {
  std::vector<Candidate> chosen;
  std::unordered_map<std::string, size_t> place;
  for (const auto& c : candidates) {
    // Candidates with a device id merge by id, the others by address.
    std::string key = c.deviceId.empty() ? "addr " + c.Addr() : "id " + c.deviceId;
    auto [it, fresh] = place.emplace(key, chosen.size());
    if (fresh) {
      chosen.push_back(c);
      continue;
    }
    Candidate& kept = chosen[it->second];
    // A probed route (a gateway, the multiplexer) learns no announced
    // fingerprint; the same phone's announcement on another route still
    // holds it, and pairing checks the certificate against it.
    std::string announced = kept.fpPrefix.empty() ? c.fpPrefix : kept.fpPrefix;
    // A cable route replaces any other for the same phone. For example, a Wi-Fi announcement with
    // fingerprint 0A1B followed by a cable probe without one leaves the cable candidate carrying
    // 0A1B.
    if (kept.transport != Transport::kCable && c.transport == Transport::kCable) kept = c;
    if (kept.fpPrefix.empty()) kept.fpPrefix = std::move(announced);
  }
  // Cable candidates come first, then names in case-insensitive order; the stable sort keeps equal
  // names in the order they were found.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Candidate& a, const Candidate& b) {
    bool ca = a.transport == Transport::kCable, cb = b.transport == Transport::kCable;
    if (ca != cb) return ca;
    return lower(a.name) < lower(b.name);
  });
  return chosen;
}

}  // namespace qk::discovery
