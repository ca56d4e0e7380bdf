/*
 * Turns adapter lists into gateway probe targets. An adapter's gateway becomes a candidate when it
 * is a private address inside a private network of that same adapter. Its transport comes from a
 * case-blind word match on the adapter's name and description. Interfaces only forwards to the
 * platform's adapter list.
 */
#include "discovery/gateway.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "discovery/internal/cable.h"

namespace qk::discovery {

Result<std::vector<Iface>> Interfaces() { return platform::NetAdapters(); }

bool LooksLikeCable(const Iface& iface) {
  static const char* const kWords[] = {"rndis", "remote ndis", "ncm", "usb", "android", "ethernet gadget"};
  std::string text = iface.name + " " + iface.desc;
  // The joined text is lower-cased once so each word matches in any case; unsigned char keeps
  // tolower away from negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return text.contains(w); });
}

namespace {

bool isPrivate(platform::Ipv4 a) {
  return (a >> 24) == 10 || (a & 0xFFF00000) == 0xAC100000 || (a & 0xFFFF0000) == 0xC0A80000;
}

}  // namespace

std::vector<Candidate> GatewayTargets(const std::vector<Iface>& ifaces) {
  std::set<platform::Ipv4> taken;
  std::vector<Candidate> out;
  for (const auto& iface : ifaces) {
    for (platform::Ipv4 gw : iface.gateways) {
      // taken makes a gateway count once, for the first adapter where it qualifies; an adapter
      // where it fails the test leaves it free for a later one.
      if (!isPrivate(gw) || taken.contains(gw)) continue;
      bool counts = std::any_of(iface.addrs.begin(), iface.addrs.end(), [&](const platform::Ipv4Net& n) {
        // The adapter address must be private, share the gateway's network under the address's own
        // mask and differ from the gateway; an adapter that is itself the gateway gives nothing.
        return isPrivate(n.addr) && (n.addr & n.mask) == (gw & n.mask) && n.addr != gw;
      });
      if (!counts) continue;
      taken.insert(gw);
      out.push_back(Candidate{.host = platform::Ipv4Text(gw),
                              .port = kDefaultPort,
                              .via = Via::kGateway,
                              .transport = LooksLikeCable(iface) ? Transport::kCable : Transport::kWifi});
    }
  }
  // Cable targets move first while each group keeps the adapters' order.
  std::stable_partition(out.begin(), out.end(), [](const Candidate& c) { return c.transport == Transport::kCable; });
  return out;
}

}  // namespace qk::discovery
