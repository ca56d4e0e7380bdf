/*
 * Tests Merge's rules for folding duplicates and ordering, USBTargets' mapping from multiplexer
 * devices, and Find with every route replaced by lambdas, so no network, adapter or multiplexer is
 * touched. The Merge tests pass lists straight in and compare compact name@host/transport strings.
 * The Find tests record what the probes saw under a mutex. They check that each route gets a
 * context with a deadline, and that failing or hanging routes still leave a result within the
 * budget.
 */
#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "discovery/find.h"

namespace qk::discovery {
namespace {

// Builds a candidate on port 41820, found by multicast DNS unless another route is given; an empty
// id means the candidate has no identity, so Merge keys it by address instead.
Candidate cand(std::string name, std::string host, std::string id, Transport t, Via via = Via::kMdns) {
  return Candidate{.name = std::move(name),
                   .host = std::move(host),
                   .port = 41820,
                   .deviceId = std::move(id),
                   .via = via,
                   .transport = t};
}

// Renders each candidate as name@host/transport so a whole merged list, order included, compares
// in one EXPECT_EQ; port, via and os are left out, so tests that depend on them check those fields
// separately.
std::vector<std::string> names(const std::vector<Candidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name + "@" + c.host + "/" + std::string(TransportText(c.transport)));
  return out;
}

TEST(Merge, Order) {
  using T = Transport;
  struct Case {
    const char* what;
    std::vector<Candidate> in;
    std::vector<std::string> want;
  };
  // In the sorting case "alpha" and "Alpha" differ only in case and transport: the cable "alpha"
  // goes ahead of "Zed" because case is ignored, while the wifi "Alpha" leads the wifi group.
  const std::vector<Case> cases = {
      {"same identity: the cable one wins, in the first one's place",
       {cand("Pixel", "10.0.0.5", "X", T::kWifi), cand("Pixel", "abc.usbmux", "X", T::kCable, Via::kUsbmux)},
       {"Pixel@abc.usbmux/cable"}},
      {"a later wifi one never replaces cable",
       {cand("A", "1.1.1.1", "X", T::kCable), cand("B", "2.2.2.2", "X", T::kWifi)},
       {"A@1.1.1.1/cable"}},
      {"a later cable one does not replace cable",
       {cand("A", "1.1.1.1", "X", T::kCable), cand("B", "2.2.2.2", "X", T::kCable)},
       {"A@1.1.1.1/cable"}},
      {"no identity, same address and transport: the first",
       {cand("first", "10.0.0.5", "", T::kWifi), cand("second", "10.0.0.5", "", T::kWifi)},
       {"first@10.0.0.5/wifi"}},
      {"no identity, different ports are different phones",
       {cand("a", "10.0.0.5", "", T::kWifi),
        [] {
          auto c = cand("b", "10.0.0.5", "", T::kWifi);
          // Only the port differs from the first entry, so the address key, which includes the
          // port, keeps the two apart.
          c.port = 1;
          return c;
        }()},
       {"a@10.0.0.5/wifi", "b@10.0.0.5/wifi"}},
      {"identity against address: different keys",
       {cand("a", "10.0.0.5", "X", T::kWifi), cand("b", "10.0.0.5", "", T::kWifi)},
       {"a@10.0.0.5/wifi", "b@10.0.0.5/wifi"}},
      {"cable first, then names ignoring case",
       {cand("Gamma", "1", "g", T::kWifi), cand("beta", "2", "b", T::kWifi), cand("Zed", "3", "z", T::kCable),
        cand("Alpha", "4", "a", T::kWifi), cand("alpha", "5", "a2", T::kCable)},
       {"alpha@5/cable", "Zed@3/cable", "Alpha@4/wifi", "beta@2/wifi", "Gamma@1/wifi"}},
      {"equal names keep their order",
       {cand("P", "1", "1", T::kWifi), cand("p", "2", "2", T::kWifi), cand("P", "3", "3", T::kWifi)},
       {"P@1/wifi", "p@2/wifi", "P@3/wifi"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    // All cases share one loop, so the trace labels any failure with its case's description.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(names(Merge(c.in)), c.want);
  }
}

// A phone found by multicast DNS and by a probe over a cable is listed by
// its cable route, with the fingerprint start it announced.
TEST(Merge, TheAnnouncedFingerprintStaysWithThePhone) {
  using T = Transport;
  // Takes the candidate by value, so each call returns a candidate with the given fingerprint
  // prefix and leaves cand's result as it was.
  auto with = [](Candidate c, std::string fp) {
    c.fpPrefix = std::move(fp);
    return c;
  };
  struct Case {
    const char* what;
    std::vector<Candidate> in;
    std::vector<std::string> want;  // host and prefix of each entry
  };
  // Both input orders are covered because the prefix must survive whether the cable entry comes
  // before or after the announcing one; in the last case the cable entry has no prefix, hence the
  // trailing space in its expected text.
  const std::vector<Case> cases = {
      {"announced, then probed over the cable",
       {with(cand("P", "10.0.0.5", "X", T::kWifi), "abcd"), cand("P", "192.168.42.1", "X", T::kCable, Via::kGateway)},
       {"192.168.42.1 abcd"}},
      {"probed over the cable, then announced",
       {cand("P", "192.168.42.1", "X", T::kCable, Via::kGateway), with(cand("P", "10.0.0.5", "X", T::kWifi), "abcd")},
       {"192.168.42.1 abcd"}},
      {"a prefix of its own is kept",
       {with(cand("P", "10.0.0.5", "X", T::kWifi), "abcd"), with(cand("P", "1.2.3.4", "X", T::kCable), "ef01")},
       {"1.2.3.4 ef01"}},
      {"another phone's prefix is not taken",
       {with(cand("P", "10.0.0.5", "X", T::kWifi), "abcd"), cand("Q", "192.168.42.1", "Y", T::kCable)},
       {"192.168.42.1 ", "10.0.0.5 abcd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    for (const auto& m : Merge(c.in)) got.push_back(m.host + " " + m.fpPrefix);
    EXPECT_EQ(got, c.want);
  }
}

TEST(USBTargets, OnePerDeviceOrNoneOnFailure) {
  Routes routes;
  // The fake multiplexer lists two devices; the expected hosts show each serial lower-cased with
  // its dash and digits kept, and the device id plays no part.
  routes.listDevices = [](const Context&) -> Result<std::vector<usbmux::Device>> {
    return std::vector<usbmux::Device>{{.id = 3, .serial = "ABC123"}, {.id = 4, .serial = "00008030-Def"}};
  };
  auto got = USBTargets(Background(), routes);
  ASSERT_EQ(got.size(), 2u);
  // Full-struct equality also checks that name and deviceId stay empty: a USB target is only an
  // address until a probe fills in who the phone is.
  EXPECT_EQ(
      got[0],
      (Candidate{
          .host = "abc123.usbmux", .port = 41820, .os = "ios", .via = Via::kUsbmux, .transport = Transport::kCable}));
  EXPECT_EQ(got[1].host, "00008030-def.usbmux");
  // A multiplexer error yields an empty list rather than a failure, since USBTargets returns a
  // plain vector.
  routes.listDevices = [](const Context&) -> Result<std::vector<usbmux::Device>> { return Fail(usbmux::ErrNoService); };
  EXPECT_TRUE(USBTargets(Background(), routes).empty());
}

// Every route replaced: what each gives ends up merged, probes see one
// deadline for the whole search, and failed probes add nothing.
TEST(Find, MergesEveryRoute) {
  Routes routes;
  std::atomic<bool> browsed = false;
  // Browse must receive the whole budget as its duration and a context that carries a deadline;
  // the flag is atomic because the route may run on a thread other than the test's.
  routes.browse = [&](const Context& ctx, Clock::duration total) -> Result<std::vector<Candidate>> {
    browsed = true;
    EXPECT_EQ(total, std::chrono::seconds(2));
    EXPECT_TRUE(ctx.Deadline().has_value());
    return std::vector<Candidate>{cand("Pixel", "10.0.0.5", "pixel-id", Transport::kWifi),
                                  cand("Alpha", "10.0.0.6", "alpha-id", Transport::kWifi)};
  };
  // usb0 has no description, but its name holds "usb", so its gateway becomes a cable target;
  // wlan0 is plain Wi-Fi, so its gateway is probed as wifi.
  routes.interfaces = []() -> Result<std::vector<Iface>> {
    return std::vector<Iface>{
        Iface{.name = "usb0", .desc = "", .addrs = {{0xC0A82A81, 0xFFFFFF00}}, .gateways = {0xC0A82A01}},
        Iface{.name = "wlan0", .desc = "iwlwifi", .addrs = {{0xC0A80105, 0xFFFFFF00}}, .gateways = {0xC0A80101}}};
  };
  routes.listDevices = [](const Context&) -> Result<std::vector<usbmux::Device>> {
    return std::vector<usbmux::Device>{{.id = 1, .serial = "SERIAL1"}};
  };
  // The probes run at once, so the set of probed addresses is guarded by a mutex.
  std::mutex mu;
  std::set<std::string> probed;
  routes.probe = [&](const Context& ctx, Clock::duration limit, const Candidate& c) {
    // Each probe gets the full budget as its limit along with the shared deadline, not a slice of
    // it.
    EXPECT_EQ(limit, std::chrono::seconds(2));
    EXPECT_TRUE(ctx.Deadline().has_value());
    {
      std::lock_guard lock(mu);
      probed.insert(c.Addr());
    }
    // Starts from the target itself; the usb0 gateway answers as the Pixel with the identity
    // multicast DNS announced, so Merge folds the two into one cable entry.
    ProbeResult r{.candidate = c};
    if (c.host == "192.168.42.1") {
      r.candidate.name = "Pixel";
      r.candidate.deviceId = "pixel-id";
      r.candidate.os = "android";
    } else if (c.host == "serial1.usbmux") {
      r.candidate.name = "iPhone";
      r.candidate.deviceId = "iphone-id";
    } else {
      // Setting err marks the probe as failed, so Find adds nothing for this target.
      r.err = ErrOtherVersion;  // the Wi-Fi gateway is a router, not a phone
    }
    return r;
  };
  auto got = Find(Background(), std::chrono::seconds(2), routes);
  EXPECT_TRUE(browsed);
  // All three targets were probed, each at port 41820: both gateways and the one USB device.
  EXPECT_EQ(probed, (std::set<std::string>{"192.168.42.1:41820", "192.168.1.1:41820", "serial1.usbmux:41820"}));
  // Cable entries come first, sorted by name, then wifi ones. The browsed Pixel drops out because
  // its probed cable route replaced it, while Alpha, with no cable route, stays.
  EXPECT_EQ(names(got), (std::vector<std::string>{"iPhone@serial1.usbmux/cable", "Pixel@192.168.42.1/cable",
                                                  "Alpha@10.0.0.6/wifi"}));
  // got[1] is the merged Pixel; its os and via come from the probe, so the probed candidate is the
  // one kept.
  EXPECT_EQ(got[1].os, "android");
  EXPECT_EQ(got[1].via, Via::kGateway);
}

// Browse and interfaces both fail, so only the USB route remains and its probe result is the sole
// entry; with the multiplexer also failing, the search gives an empty list, not an error.
TEST(Find, FailingRoutesGiveWhatIsLeft) {
  Routes routes;
  routes.browse = [](const Context&, Clock::duration) -> Result<std::vector<Candidate>> {
    return Fail(NewError("no interfaces"));
  };
  routes.interfaces = []() -> Result<std::vector<Iface>> { return Fail(NewError("no adapters")); };
  routes.listDevices = [](const Context&) -> Result<std::vector<usbmux::Device>> {
    return std::vector<usbmux::Device>{{.id = 1, .serial = "S"}};
  };
  routes.probe = [](const Context&, Clock::duration, const Candidate& c) {
    // The probe keeps only the host, so the expected entry shows the probe's name with the serial
    // lower-cased into the host.
    return ProbeResult{.candidate =
                           Candidate{.name = "only", .host = c.host, .deviceId = "i", .transport = Transport::kCable}};
  };
  EXPECT_EQ(names(Find(Background(), std::chrono::milliseconds(50), routes)),
            (std::vector<std::string>{"only@s.usbmux/cable"}));
  routes.listDevices = [](const Context&) -> Result<std::vector<usbmux::Device>> { return Fail(usbmux::ErrNoService); };
  EXPECT_TRUE(Find(Background(), std::chrono::milliseconds(50), routes).empty());
}

// A route that ignores the budget cannot hold the search: every route sees a
// context that ends with it.
TEST(Find, RoutesSeeTheBudgetsEnd) {
  Routes routes;
  // Browse and listDevices block until their context ends, yet Find must still return once the 100
  // ms budget has passed.
  routes.browse = [](const Context& ctx, Clock::duration) -> Result<std::vector<Candidate>> {
    ctx.Wait();
    return std::vector<Candidate>{};
  };
  routes.interfaces = []() -> Result<std::vector<Iface>> { return std::vector<Iface>{}; };
  routes.listDevices = [](const Context& ctx) -> Result<std::vector<usbmux::Device>> {
    ctx.Wait();  // a multiplexer that never answers
    return Fail(*ctx.Err());
  };
  routes.probe = [](const Context&, Clock::duration, const Candidate& c) { return ProbeResult{.candidate = c}; };
  // The cancellable parent shows that Find derives its own context: the end of that context
  // releases the routes' waits without ending the caller's.
  auto [parent, cancel] = WithCancel(Background());
  auto got = Find(parent, std::chrono::milliseconds(100), routes);
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(parent.Done());  // only the search's own context ended
  cancel();
}

}  // namespace
}  // namespace qk::discovery
