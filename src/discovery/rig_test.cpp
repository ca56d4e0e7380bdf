// Searching for phones in the network rig (tests/rig): a laptop namespace whose
// usb0 leads to a phone namespace. Phone 1 is the gateway and announces itself;
// phone 2 ("Alpha") only announces itself. Run by tests/rig/rig.sh run.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "discovery/dial.h"
#include "discovery/find.h"
#include "discovery/gateway.h"
#include "discovery/mdns.h"
#include "phone/client.h"
#include "tests/rig/rig_env.h"

namespace qk::discovery {
namespace {

using namespace std::chrono_literals;

class Rig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = rig::Current();
    if (!r) GTEST_SKIP() << r.error();
    rig_ = *r;
    ASSERT_GE(rig_.phones.size(), 2u) << "run with two phones";
  }
  const Candidate* of(const std::vector<Candidate>& list, const rig::Phone& p) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Candidate& c) { return c.deviceId == p.deviceId; });
    return it == list.end() ? nullptr : &*it;
  }
  std::string usbHost() const {
    std::string h = rig_.usbmuxSerial;
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    return h + ".usbmux";
  }
  rig::Rig rig_;
};

TEST_F(Rig, BrowseFindsAnnouncedPhones) {
  auto found = Browse(Background(), 2s);
  ASSERT_TRUE(found) << found.error().Text();
  for (const auto& p : rig_.phones) {
    SCOPED_TRACE(p.name);
    const Candidate* c = of(*found, p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(*c, (Candidate{.name = p.name,
                             .host = p.addr,
                             .port = p.port,
                             .deviceId = p.deviceId,
                             .fpPrefix = p.fingerprint.substr(0, 16),
                             .os = "ios",
                             .via = Via::kMdns,
                             .transport = Transport::kWifi}));
  }
  EXPECT_EQ(found->size(), rig_.phones.size());
}

TEST_F(Rig, BrowseStopsWhenItsContextEnds) {
  // A budget far beyond the test's time limit: only the cancel can end it.
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread stopper([&, c = cancel] {
    (void)Sleep(Background(), 300ms);
    c();
  });
  auto found = Browse(ctx, std::chrono::hours(1));
  ASSERT_TRUE(found) << found.error().Text();
}

TEST_F(Rig, AdaptersShowTheTetheringGateway) {
  auto ifaces = Interfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().Text();
  auto usb = std::find_if(ifaces->begin(), ifaces->end(), [&](const Iface& i) { return i.name == rig_.laptopIface; });
  ASSERT_NE(usb, ifaces->end());
  ASSERT_EQ(usb->addrs.size(), 1u);
  EXPECT_EQ(platform::Ipv4Text(usb->addrs[0].addr), rig_.laptopAddr);
  EXPECT_EQ(usb->addrs[0].mask, 0xFFFFFF00u);
  ASSERT_EQ(usb->gateways.size(), 1u);
  EXPECT_EQ(platform::Ipv4Text(usb->gateways[0]), rig_.gateway);
  auto targets = GatewayTargets(*ifaces);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].host, rig_.gateway);
  EXPECT_EQ(targets[0].transport, Transport::kCable);  // usb0 reads as a cable
}

TEST_F(Rig, FindGivesOneEntryPerPhoneCableFirst) {
  auto found = Find(Background(), 3s);
  // Phone 1, both announced and probed as the gateway, is one entry, the
  // cable one; it comes before Alpha although Alpha sorts first by name.
  ASSERT_EQ(found.size(), 2u);
  const auto& gw = rig_.phones[0];
  // Reached as the gateway and, with the multiplexer, as an iPhone on the
  // cable: whichever probe answered first is kept, with the fingerprint
  // start that the phone announced by multicast DNS.
  Candidate want{.name = gw.name,
                 .host = gw.addr,
                 .port = 41820,
                 .deviceId = gw.deviceId,
                 .fpPrefix = gw.fingerprint.substr(0, 16),
                 .os = "ios",
                 .via = Via::kGateway,
                 .transport = Transport::kCable};
  if (found[0].via == Via::kUsbmux) {
    want.host = usbHost();
    want.via = Via::kUsbmux;
  }
  EXPECT_EQ(found[0], want);
  EXPECT_EQ(found[1].deviceId, rig_.phones[1].deviceId);
  EXPECT_EQ(found[1].transport, Transport::kWifi);
  EXPECT_EQ(found[1].via, Via::kMdns);
}

TEST_F(Rig, GatewayOfAnotherVersionIsLeftOut) {
  ASSERT_TRUE(rig::Control(rig_, 1, "/faults", R"({"version": 2})"));
  auto found = Find(Background(), 2s);
  auto cleared = rig::Control(rig_, 1, "/faults/clear", "{}");
  ASSERT_TRUE(cleared) << cleared.error();
  // Phone 1 is still heard by multicast DNS (unprobed), but its probe as the
  // gateway failed: no cable entry.
  ASSERT_EQ(found.size(), 2u);
  for (const auto& c : found) {
    EXPECT_EQ(c.via, Via::kMdns) << c.Addr();
    EXPECT_EQ(c.transport, Transport::kWifi);
  }
}

TEST_F(Rig, UsbTargetsListThePhoneOnTheMultiplexer) {
  if (rig_.usbmux.empty()) GTEST_SKIP() << "the rig runs no USB multiplexer (--usbmux)";
  auto targets = USBTargets(Background());
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(
      targets[0],
      (Candidate{.host = usbHost(), .port = 41820, .os = "ios", .via = Via::kUsbmux, .transport = Transport::kCable}));
  // Probed through Dial and the multiplexer, it is phone 1.
  auto probed = Probe(Background(), 8s, targets[0]);
  ASSERT_FALSE(probed.err) << probed.err->Text();
  EXPECT_EQ(probed.candidate.deviceId, rig_.phones[0].deviceId);
  EXPECT_EQ(probed.fingerprint, rig_.phones[0].fingerprint);
}

TEST_F(Rig, PinnedClientOverTheMultiplexer) {
  if (rig_.usbmux.empty()) GTEST_SKIP() << "the rig runs no USB multiplexer (--usbmux)";
  const auto& p = rig_.phones[0];
  std::string addr = rig_.usbmuxSerial + ".USBMUX:41820";  // any case
  auto fd = Dial(Background(), "tcp", addr);
  ASSERT_TRUE(fd) << fd.error().Text();
  fd->Reset();
  phone::Client client = phone::New(addr, p.fingerprint, "", Dial);
  auto info = client.Info(Background());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->deviceId, p.deviceId);
  // Pinned: another fingerprint is refused over the same route.
  phone::Client wrong = phone::New(addr, std::string(64, '0'), "", Dial);
  auto refused = wrong.Info(Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), phone::ErrWrongCertificate)) << refused.error().Text();
}

// Every route's candidate is reached by a pinned client through Dial: the
// gateway (phone 1), a phone heard by multicast DNS (Alpha), and the
// multiplexer's iPhone (phone 1 again) when the rig runs one.
TEST_F(Rig, PinnedClientOnEveryRoute) {
  struct Route {
    std::string what;
    Candidate candidate;
    const rig::Phone* phone;
  };
  std::vector<Route> routes;
  auto ifaces = Interfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().Text();
  auto gateways = GatewayTargets(*ifaces);
  ASSERT_EQ(gateways.size(), 1u);
  routes.push_back({"gateway", gateways[0], &rig_.phones[0]});
  auto heard = Browse(Background(), 2s);
  ASSERT_TRUE(heard) << heard.error().Text();
  const Candidate* alpha = of(*heard, rig_.phones[1]);
  ASSERT_NE(alpha, nullptr);
  routes.push_back({"mdns", *alpha, &rig_.phones[1]});
  if (!rig_.usbmux.empty()) {
    auto usb = USBTargets(Background());
    ASSERT_EQ(usb.size(), 1u);
    routes.push_back({"usbmux", usb[0], &rig_.phones[0]});
  }
  for (const auto& r : routes) {
    SCOPED_TRACE(r.what + " " + r.candidate.Addr());
    auto info = phone::New(r.candidate.Addr(), r.phone->fingerprint, "", Dial).Info(Background());
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->deviceId, r.phone->deviceId);
  }
}

}  // namespace
}  // namespace qk::discovery
