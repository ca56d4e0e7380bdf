/*
 * Tests Collector, which takes the records of each received datagram with its optional source IPv4
 * address and yields Candidates for instances of _quaylark._tcp.local. The helpers build records
 * with a TTL of 120, where ptr points from the service name to an instance, and a PTR with TTL 0
 * acts as a goodbye. The tests fix which records must meet before an instance counts and that
 * names match in any letter case. They also fix where the host address comes from, that later
 * records replace earlier ones, and how the instance cap behaves.
 */
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "discovery/internal/collector.h"
#include "discovery/internal/dns.h"

namespace qk::discovery {
namespace {

const Labels kService = {"_quaylark", "_tcp", "local"};

// An instance name is one label in front of the three service labels, four labels in all.
Labels instance(const std::string& name) { return {name, "_quaylark", "_tcp", "local"}; }
Record ptr(const Labels& target, uint32_t ttl = 120) {
  return Record{.name = kService, .typ = kTypePTR, .ttl = ttl, .target = target};
}
Record srv(const Labels& name, const Labels& host, uint16_t port) {
  return Record{.name = name, .typ = kTypeSRV, .ttl = 120, .target = host, .port = port};
}
Record txt(const Labels& name, TxtMap map) { return Record{.name = name, .typ = kTypeTXT, .ttl = 120, .txt = map}; }
Record a(const Labels& name, std::vector<uint8_t> ip) {
  return Record{.name = name, .typ = kTypeA, .ttl = 120, .ip = ip};
}

// All four records arrive in one datagram, so the host is the A record's address rather than the
// source 192.168.1.99. The TXT keys id, fp and os fill the matching fields, and the fingerprint
// keeps its case.
TEST(Collector, CompleteInstanceGivesCandidate) {
  Collector c;
  c.Add({ptr(instance("Pixel")), srv(instance("Pixel"), {"pixel", "local"}, 41820),
         txt(instance("Pixel"), {{"v", "1"}, {"id", "abc"}, {"fp", "0A1B"}, {"os", "android"}}),
         a({"pixel", "local"}, {192, 168, 1, 7})},
        Ipv4Bytes{192, 168, 1, 99});
  auto got = c.Candidates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Candidate{.name = "Pixel",
                               .host = "192.168.1.7",
                               .port = 41820,
                               .deviceId = "abc",
                               .fpPrefix = "0A1B",
                               .os = "android",
                               .via = Via::kMdns,
                               .transport = Transport::kWifi}));
}

// One record per datagram with no source address, and the instance and host names differ only in
// letter case, yet they join into one candidate.
TEST(Collector, RecordsAcrossDatagramsAndCase) {
  Collector c;
  c.Add({ptr(instance("Phone"))}, std::nullopt);
  c.Add({srv(instance("PHONE"), {"Host", "local"}, 9)}, std::nullopt);
  c.Add({a({"host", "LOCAL"}, {10, 0, 0, 5})}, std::nullopt);
  auto got = c.Candidates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "Phone");  // the first label as received in the PTR
  EXPECT_EQ(got[0].host, "10.0.0.5");
  EXPECT_EQ(got[0].port, 9);
  EXPECT_EQ(got[0].deviceId, "");  // no TXT: every value empty
}

TEST(Collector, AddressFromTheSrvSource) {
  Collector c;
  c.Add({ptr(instance("P"))}, Ipv4Bytes{10, 0, 0, 1});
  c.Add({srv(instance("P"), {"nowhere", "local"}, 41820)}, Ipv4Bytes{10, 0, 0, 2});
  auto got = c.Candidates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].host, "10.0.0.2");
}

TEST(Collector, IncompleteOrForeignInstancesGiveNothing) {
  struct Case {
    const char* what;
    std::vector<Record> records;
    size_t want;
  };
  const Labels p = instance("P");
  const Labels host = {"h", "local"};
  const Record addr = a(host, {10, 0, 0, 9});
  // Each case runs in a fresh collector with no source address. A TXT with v=2 drops the instance
  // while an empty v does not. A TTL-0 PTR removes an instance announced before it but not one
  // announced after it. Names of five labels, or holding a dotted label, never count as instances.
  const std::vector<Case> cases = {
      {"no SRV", {ptr(p), addr}, 0},
      {"port 0", {ptr(p), srv(p, host, 0), addr}, 0},
      {"no address and no source", {ptr(p), srv(p, host, 80)}, 0},
      {"no PTR", {srv(p, host, 80), addr}, 0},
      {"version 2", {ptr(p), srv(p, host, 80), addr, txt(p, {{"v", "2"}})}, 0},
      {"version empty", {ptr(p), srv(p, host, 80), addr, txt(p, {{"v", ""}})}, 1},
      {"goodbye after hello", {ptr(p), srv(p, host, 80), addr, ptr(p, 0)}, 0},
      {"hello after goodbye", {ptr(p, 0), ptr(p), srv(p, host, 80), addr}, 1},
      {"PTR from another service",
       {Record{.name = {"_other", "_tcp", "local"}, .typ = kTypePTR, .ttl = 1, .target = p}, srv(p, host, 80), addr},
       0},
      {"PTR to a name of five labels", {ptr({"a", "b", "_quaylark", "_tcp", "local"}), addr}, 0},
      {"label holding a dot does not merge with two labels",
       {ptr({"a.b", "_quaylark", "_tcp", "local"}), srv({"a", "b", "_quaylark", "_tcp", "local"}, host, 80), addr},
       0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Collector c;
    c.Add(k.records, std::nullopt);
    EXPECT_EQ(c.Candidates().size(), k.want);
  }
}

// The second datagram repeats SRV, TXT and A for the same names; each replaces its earlier value
// instead of being ignored.
TEST(Collector, LaterRecordsReplaceEarlier) {
  Collector c;
  const Labels p = instance("P");
  c.Add({ptr(p), srv(p, {"h", "local"}, 80), txt(p, {{"id", "old"}}), a({"h", "local"}, {10, 0, 0, 1})}, std::nullopt);
  c.Add({srv(p, {"h", "local"}, 81), txt(p, {{"id", "new"}}), a({"h", "local"}, {10, 0, 0, 2})}, std::nullopt);
  auto got = c.Candidates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, 81);
  EXPECT_EQ(got[0].deviceId, "new");
  EXPECT_EQ(got[0].host, "10.0.0.2");
}

// Fills the collector past kMaxInstances. Newcomers beyond the cap are refused rather than swapped
// for earlier ones, a known instance may still update, and a goodbye frees a place for a new one.
TEST(Collector, InstancesBeyondTheCapAreDroppedKnownOnesStillChange) {
  Collector c;
  const Labels host = {"h", "local"};
  auto full = [&](const std::string& name, uint16_t port) {
    return std::vector<Record>{ptr(instance(name)), srv(instance(name), host, port)};
  };
  for (size_t i = 0; i < kMaxInstances + 10; ++i) c.Add(full("P" + std::to_string(i), 80), Ipv4Bytes{10, 0, 0, 1});
  auto got = c.Candidates();
  ASSERT_EQ(got.size(), kMaxInstances);
  EXPECT_TRUE(std::none_of(got.begin(), got.end(), [](const Candidate& x) { return x.name == "P130"; }));

  c.Add(full("P0", 81), Ipv4Bytes{10, 0, 0, 1});  // a known instance moves
  c.Add({ptr(instance("P1"), 0)}, std::nullopt);  // a goodbye frees a place
  c.Add(full("Late", 82), Ipv4Bytes{10, 0, 0, 1});
  got = c.Candidates();
  ASSERT_EQ(got.size(), kMaxInstances);
  std::map<std::string, int> ports;
  for (const auto& x : got) ports[x.name] = x.port;
  EXPECT_EQ(ports["P0"], 81);
  EXPECT_FALSE(ports.contains("P1"));
  EXPECT_EQ(ports["Late"], 82);
}

// An A record is kept only for a host that some SRV names. SRVs in the same datagram count
// whatever their order, but SRVs in later datagrams do not.
TEST(Collector, AddressesOnlyForHostsThatAnSrvNames) {
  const Labels p = instance("P");
  const Labels host = {"h", "local"};
  struct Case {
    const char* what;
    std::vector<std::vector<Record>> datagrams;  // each from 10.0.0.1
    const char* want;
  };
  const Case cases[] = {
      {"A before its SRV in one datagram", {{ptr(p), a(host, {10, 0, 0, 7}), srv(p, host, 80)}}, "10.0.0.7"},
      {"A after its SRV, a datagram later", {{ptr(p), srv(p, host, 80)}, {a(host, {10, 0, 0, 7})}}, "10.0.0.7"},
      // Nothing named the host yet: the address is not kept, and the
      // instance is reached where its SRV came from.
      {"A a datagram before its SRV", {{a(host, {10, 0, 0, 7})}, {ptr(p), srv(p, host, 80)}}, "10.0.0.1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Collector c;
    for (const auto& d : k.datagrams) c.Add(d, Ipv4Bytes{10, 0, 0, 1});
    auto got = c.Candidates();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].host, k.want);
  }
}

}  // namespace
}  // namespace qk::discovery
