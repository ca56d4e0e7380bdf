// What a browse holds when the network floods it: 1,000 datagrams of 9 KB,
// each packed with records of one kind, every name new.
#include <gtest/gtest.h>

#include "discovery/internal/collector.h"
#include "discovery/internal/dns.h"
#include "discovery/testing/dns_message.h"
#include "phone/alloc_meter.h"

namespace qk::discovery {
namespace {

using testing::Message;

constexpr size_t kDatagram = 9000;
// The collector's share: kMaxInstances instances, each with a PTR target, an
// SRV record, a TXT map of the four keys read and an address, names of at
// most 255 bytes (about 3 KB each); on top, the parse of one datagram.
constexpr size_t kBound = 2 << 20;

// Records of one kind until the datagram is full, named by n and their place:
// the four kinds of one n name the same instances and hosts.
std::vector<uint8_t> flood(int kind, int n) {
  Message body;
  uint16_t count = 0;
  for (int i = 0;; ++i) {
    Message r, data;
    const std::string name = "n" + std::to_string(n) + "-" + std::to_string(i);
    uint16_t type = kTypeA;
    switch (kind) {
      case 0:  // a PTR to a new instance
        r.Name({"_quaylark", "_tcp", "local"});
        type = kTypePTR;
        data.Name({name, "_quaylark", "_tcp", "local"});
        break;
      case 1:  // an SRV of a new instance naming a new host
        r.Name({name, "_quaylark", "_tcp", "local"});
        type = kTypeSRV;
        data.U16(0).U16(0).U16(41820).Name({name, "local"});
        break;
      case 2:  // a TXT of a new instance with as many distinct keys as fit
        r.Name({name, "_quaylark", "_tcp", "local"});
        type = kTypeTXT;
        for (int k = 0; data.Size() + 8 < 4000; ++k) {
          const std::string pair = "k" + std::to_string(k) + "=";
          data.U8(static_cast<uint8_t>(pair.size())).Raw(pair);
        }
        break;
      default:  // an address of a new host
        r.Name({name, "local"});
        data.U32(0x0a000001);
        break;
    }
    r.Fixed(type, 1, 120, static_cast<uint16_t>(data.Size()));
    r.bytes.insert(r.bytes.end(), data.bytes.begin(), data.bytes.end());
    if (12 + body.Size() + r.Size() > kDatagram) break;
    body.bytes.insert(body.bytes.end(), r.bytes.begin(), r.bytes.end());
    ++count;
  }
  Message m = Message::Response(0, count);
  m.bytes.insert(m.bytes.end(), body.bytes.begin(), body.bytes.end());
  return m.bytes;
}

TEST(HostileMdns, AThousandFullDatagramsStayWithinTheBound) {
  std::vector<std::vector<uint8_t>> datagrams;
  for (int n = 0; n < 1000; ++n) datagrams.push_back(flood(n % 4, n / 4));
  ASSERT_GT(datagrams[0].size(), kDatagram - 100);

  Collector c;
  phone::testing::ResetPeak();
  size_t records = 0;
  for (const auto& d : datagrams) {
    auto parsed = ParseResponse(d);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    records += parsed->size();
    c.Add(*parsed, Ipv4Bytes{10, 0, 0, 2});
  }
  auto candidates = c.Candidates();
  const size_t peak = phone::testing::PeakAboveReset();
  EXPECT_GT(records, 100000u);  // the flood is real
  EXPECT_EQ(candidates.size(), kMaxInstances);
  EXPECT_LT(peak, kBound) << "held " << peak << " bytes";
  std::printf("peak held by the browse: %zu bytes for %zu records\n", peak, records);
}

}  // namespace
}  // namespace qk::discovery
