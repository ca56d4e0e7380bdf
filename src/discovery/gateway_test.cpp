/*
 * Tests LooksLikeCable's word match on name plus description, and GatewayTargets' selection rules,
 * through tables of adapters built with ip and adapter; each row's text names the rule it checks.
 */
#include <gtest/gtest.h>

#include "discovery/gateway.h"
#include "discovery/internal/cable.h"

namespace qk::discovery {
namespace {

// Packs four octets into one 32-bit address with a as the highest byte, the form the platform
// address fields use here.
constexpr platform::Ipv4 ip(int a, int b, int c, int d) { return platform::Ipv4(a) << 24 | b << 16 | c << 8 | d; }
constexpr platform::Ipv4 kMask24 = 0xFFFFFF00;

Iface adapter(std::string name, std::string desc, std::vector<platform::Ipv4Net> addrs,
              std::vector<platform::Ipv4> gateways) {
  return Iface{
      .name = std::move(name), .desc = std::move(desc), .addrs = std::move(addrs), .gateways = std::move(gateways)};
}

TEST(LooksLikeCable, Words) {
  struct Case {
    const char* name;
    const char* desc;
    bool want;
  };
  // Rows with a braced name that holds no word are decided by the description alone. Linux rows
  // ending in " usb" match on that suffix whatever the driver. The "ethernet  gadget" row has two
  // spaces, so it does not match the word as written.
  const Case cases[] = {
      {"{4D36E972}", "Remote NDIS based Internet Sharing Device", true},
      {"{X}", "Intel(R) Wi-Fi 6 AX201 160MHz", false},
      {"{X}", "Realtek USB GbE Family Controller", true},
      {"usb0", "", true},
      {"enx0a1b2c", "cdc_ether usb", true},
      {"enp0s20u1", "rndis_host usb", true},
      {"wwan0", "cdc_ncm", true},
      {"eth1", "ipheth usb", true},
      {"eth2", "Android Phone", true},
      {"eth3", "Linux Ethernet Gadget", true},
      {"eth4", "ethernet  gadget", false},  // the words as written
      {"wlan0", "iwlwifi", false},
      {"eth0", "e1000e", false},
      {"veth1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.desc);
    EXPECT_EQ(LooksLikeCable(adapter(c.name, c.desc, {}, {})), c.want);
  }
}

TEST(GatewayTargets, Cases) {
  // tether is a private /24 address; its row gateway lies in the same network and differs from it,
  // so it qualifies on any adapter that carries it.
  const platform::Ipv4Net tether{ip(192, 168, 42, 129), kMask24};
  struct Case {
    const char* what;
    std::vector<Iface> ifaces;
    std::vector<std::pair<std::string, Transport>> want;
  };
  // In the three-adapter row, eth0's address lies in another network, so the gateway is skipped
  // there and first counts on usb0 as cable; wlan0's copy is then dropped as already taken.
  const std::vector<Case> cases = {
      {"tethering adapter gives a cable candidate",
       {adapter("{A}", "Remote NDIS based Internet Sharing Device", {tether}, {ip(192, 168, 42, 1)})},
       {{"192.168.42.1", Transport::kCable}}},
      {"plain Wi-Fi adapter gives wifi",
       {adapter("{B}", "Intel(R) Wi-Fi 6", {tether}, {ip(192, 168, 42, 1)})},
       {{"192.168.42.1", Transport::kWifi}}},
      {"carrier-grade NAT gateway", {adapter("w", "", {{ip(100, 64, 0, 2), 0xFFC00000}}, {ip(100, 64, 0, 1)})}, {}},
      {"public gateway", {adapter("w", "", {{ip(8, 8, 8, 9), kMask24}}, {ip(8, 8, 8, 8)})}, {}},
      {"private gateway, public address", {adapter("w", "", {{ip(8, 8, 8, 9), 0}}, {ip(10, 0, 0, 1)})}, {}},
      {"gateway outside the adapter's networks",
       {adapter("w", "", {{ip(192, 168, 1, 5), kMask24}}, {ip(192, 168, 2, 1)})},
       {}},
      {"only address equals the gateway",
       {adapter("w", "", {{ip(192, 168, 1, 1), kMask24}}, {ip(192, 168, 1, 1)})},
       {}},
      {"second address counts",
       {adapter("w", "", {{ip(10, 1, 0, 1), kMask24}, {ip(172, 16, 5, 4), 0xFFF00000}}, {ip(172, 20, 0, 1)})},
       {{"172.20.0.1", Transport::kWifi}}},
      {"same gateway on two adapters: the first where it counts",
       {adapter("eth0", "e1000e", {{ip(10, 9, 9, 9), kMask24}}, {ip(192, 168, 42, 1)}),
        adapter("usb0", "rndis_host usb", {tether}, {ip(192, 168, 42, 1)}),
        adapter("wlan0", "iwlwifi", {{ip(192, 168, 42, 7), kMask24}}, {ip(192, 168, 42, 1)})},
       {{"192.168.42.1", Transport::kCable}}},
      {"cable ones first, else the adapters' order",
       {adapter("wlan0", "iwlwifi", {{ip(192, 168, 1, 5), kMask24}}, {ip(192, 168, 1, 1)}),
        adapter("wlan1", "iwlwifi", {{ip(10, 0, 0, 5), kMask24}}, {ip(10, 0, 0, 1)}),
        adapter("usb0", "", {tether}, {ip(192, 168, 42, 1)})},
       {{"192.168.42.1", Transport::kCable}, {"192.168.1.1", Transport::kWifi}, {"10.0.0.1", Transport::kWifi}}},
      {"no gateways", {adapter("usb0", "", {tether}, {})}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = GatewayTargets(c.ifaces);
    // ASSERT stops this case before the loop indexes past got when the counts differ.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].host, c.want[i].first);
      EXPECT_EQ(got[i].transport, c.want[i].second);
      EXPECT_EQ(got[i].port, 41820);
      EXPECT_EQ(got[i].via, Via::kGateway);
      // Gateway targets carry only an address; os and name stay empty for a probe to fill in.
      EXPECT_EQ(got[i].os, "");
      EXPECT_EQ(got[i].name, "");
    }
  }
}

}  // namespace
}  // namespace qk::discovery
