/*
 * Lists the machine's network adapters with their addresses, default gateways and a short
 * description. NetAdapters takes the interface list, drops loopback and zero addresses, and
 * matches each adapter to default routes parsed from /proc/net/route. The description is the bound
 * driver's name from sysfs, with " usb" added when the device sits under a USB bus. Parsing and
 * the sysfs lookup take their inputs as arguments, so tests can feed them text and a fake tree.
 */
#include "platform/net_adapters.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/internal/adapter_sources.h"

namespace qk::platform {

namespace detail {

std::vector<std::pair<std::string, Ipv4>> ParseRouteTable(std::string_view text) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; an address is
  // the hexadecimal of its network-order bytes read as a machine word.
  constexpr unsigned kUp = 0x1, kGateway = 0x2;
  std::vector<std::pair<std::string, Ipv4>> out;
  std::istringstream in{std::string(text)};
  std::string line;
  // The first line holds column titles and is skipped by position, whatever it says.
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string name, dest, gw, flags, refcnt, use, metric, mask;
    // Lines with fewer than eight fields are skipped; later columns such as MTU are ignored.
    if (!(fields >> name >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    auto hex = [](const std::string& s, uint32_t& v) {
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
      // The whole field must be hexadecimal: "ZZ" or "12G" fails and the line is dropped.
      return ec == std::errc() && p == s.data() + s.size();
    };
    uint32_t d = 0, g = 0, f = 0, m = 0;
    if (!hex(dest, d) || !hex(gw, g) || !hex(flags, f) || !hex(mask, m)) continue;
    // A default route has destination and mask 0, and a zero gateway means on-link; for example, a
    // mask of 000000FF is not a default route and is skipped.
    if (d != 0 || m != 0 || (f & (kUp | kGateway)) != (kUp | kGateway) || g == 0) continue;
    // The word holds the address's bytes in network order, so ntohl gives the host value: on a
    // little-endian machine "0101A8C0" becomes 0xC0A80101, which is 192.168.1.1.
    out.emplace_back(name, ntohl(g));
  }
  return out;
}

std::string AdapterDescription(const std::string& netRoot, const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path device = fs::path(netRoot) / name / "device";
  // A virtual interface has no device link and so no driver link; any failure here gives an empty
  // description.
  fs::path driver = fs::read_symlink(device / "driver", ec);
  if (ec) return "";
  std::string desc = driver.filename().string();
  // canonical resolves the device link to its real path in the device tree; if that fails, the
  // driver name stands alone.
  fs::path real = fs::canonical(device, ec);
  if (!ec) {
    for (const auto& part : real) {
      std::string p = part.string();
      // USB devices live under a host controller's usbN and ports like 1-2.
      if (p.starts_with("usb") && p.size() > 3 && std::all_of(p.begin() + 3, p.end(), ::isdigit)) {
        desc += " usb";
        break;
      }
    }
  }
  return desc;
}

}  // namespace detail

Result<std::vector<NetAdapter>> NetAdapters() {
  auto ifaces = QK_TRY(NetInterfaces());
  std::string routes;
  {
    std::ifstream f("/proc/net/route");
    std::stringstream s;
    s << f.rdbuf();
    routes = s.str();  // unreadable: no gateways, the adapters stay listed
  }
  auto gateways = detail::ParseRouteTable(routes);
  std::vector<NetAdapter> out;
  for (auto& i : ifaces) {
    if (i.loopback) continue;
    NetAdapter a;
    a.name = i.name;
    a.desc = detail::AdapterDescription("/sys/class/net", i.name);
    for (const auto& n : i.addrs) {
      // Zero addresses are left out; an adapter left with none is still listed.
      if (n.addr != 0) a.addrs.push_back(n);
    }
    for (const auto& [name, gw] : gateways) {
      // A gateway that appears on several matching routes for the same adapter is kept once.
      if (name == i.name && std::find(a.gateways.begin(), a.gateways.end(), gw) == a.gateways.end()) {
        a.gateways.push_back(gw);
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace qk::platform
