/*
 * Tests the DNS helpers: the fixed query bytes, parsing of an announcement and of records of no
 * interest, and refusal of malformed messages with ErrMalformed. It also covers ReadName's pointer
 * and length limits, TXT parsing, and name keys. Names in built messages start at offset 12, just
 * past the 12-byte header.
 */
#include <gtest/gtest.h>

#include "discovery/internal/dns.h"
#include "discovery/testing/dns_message.h"

namespace qk::discovery {
namespace {

using testing::Message;

// Compares kQuery with the expected bytes, then checks that parsing it gives an empty list because
// its QR bit is clear.
TEST(Query, IsTheFixedMessage) {
  const uint8_t want[] = {0,   0,   0,   0, 0,   1,   0,   0,   0, 0,   0,   0,   9,   '_', 'q', 'u', 'a', 'y', 'l',
                          'a', 'r', 'k', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0,   0,   12,  0,   1};
  ASSERT_EQ(kQuery.size(), 38u);
  EXPECT_TRUE(std::equal(kQuery.begin(), kQuery.end(), std::begin(want)));
  // Our own query, heard back on the group, is no answer.
  auto r = ParseResponse(kQuery);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// The announcement holds PTR, TXT, SRV and A in that order, and the TXT keeps fp in lower case as
// it was sent.
TEST(ParseResponse, Announcement) {
  auto m = testing::Announcement("Pixel", "pixel", {192, 168, 1, 7}, 41820, {"v=1", "id=abc", "fp=0a1b", "os=android"});
  auto r = ParseResponse(m.bytes);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].typ, kTypePTR);
  EXPECT_EQ((*r)[0].name, (Labels{"_quaylark", "_tcp", "local"}));
  EXPECT_EQ((*r)[0].target, (Labels{"Pixel", "_quaylark", "_tcp", "local"}));
  EXPECT_EQ((*r)[0].ttl, 120u);
  EXPECT_EQ((*r)[1].typ, kTypeTXT);  // class IN with the cache-flush bit
  EXPECT_EQ((*r)[1].txt, (TxtMap{{"v", "1"}, {"id", "abc"}, {"fp", "0a1b"}, {"os", "android"}}));
  EXPECT_EQ((*r)[2].typ, kTypeSRV);
  EXPECT_EQ((*r)[2].port, 41820);
  EXPECT_EQ((*r)[2].target, (Labels{"pixel", "local"}));
  EXPECT_EQ((*r)[3].typ, kTypeA);
  EXPECT_EQ((*r)[3].ip, (std::vector<uint8_t>{192, 168, 1, 7}));
}

// Fixed takes type, class, TTL and data length. Of the four records only the AAAA is kept: class 3
// is skipped, and so are types 47 and 5, even with empty data.
TEST(ParseResponse, KeepsOnlyRecordsOfInterest) {
  Message m = Message::Response(1, 4);
  m.Name({"x", "local"}).U16(1).U16(1);                                      // a question, skipped
  m.Name({"h", "local"}).Fixed(28, 1, 10, 16).Raw(std::string(16, '\x01'));  // AAAA, kept
  m.Name({"h", "local"}).Fixed(1, 3, 10, 4).U32(0x01020304);                 // class CH: skipped
  m.Name({"h", "local"}).Fixed(47, 1, 10, 2).U16(0);                         // NSEC: skipped
  m.Name({"h", "local"}).Fixed(5, 1, 10, 0);                                 // CNAME, no data: skipped
  auto r = ParseResponse(m.bytes);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].typ, kTypeAAAA);
  EXPECT_EQ((*r)[0].ip.size(), 16u);
}

// One A record in each of the three record sections; all three come back in order, the last ending
// in 3.
TEST(ParseResponse, AllThreeSectionsAreRead) {
  Message m = Message::Response(0, 1, 1, 1);
  for (uint8_t i = 1; i <= 3; ++i) m.Name({"h", "local"}).Fixed(1, 1, 10, 4).U8(10).U8(0).U8(0).U8(i);
  auto r = ParseResponse(m.bytes);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[2].ip[3], 3);
}

// Each message fails as a whole with ErrMalformed and its fixed text, even when a good record
// comes before the bad one.
TEST(HostileDns, MalformedMessagesAreRefusedWhole) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto bytesOf = [](Message m) { return m.bytes; };
  // Huge counts promise 65535 records of each kind with none present, an SRV of 6 bytes leaves no
  // room for its target, and label length 64 falls in the refused range.
  std::vector<Case> cases = {
      {"11 bytes", std::vector<uint8_t>(11, 0x80)},
      {"answer count with no records", bytesOf(Message::Response(0, 1))},
      {"huge counts", bytesOf(Message::Response(0xffff, 0xffff, 0xffff, 0xffff))},
      {"question cut in its 4 bytes", bytesOf(Message::Response(1, 0).Name({"a"}).U16(12).U8(0))},
      {"record cut in its fixed part", bytesOf(Message::Response(0, 1).Name({"a"}).U16(1).U16(1).U16(0))},
      {"data past the end", bytesOf(Message::Response(0, 1).Name({"a"}).Fixed(1, 1, 0, 4).U8(1).U8(2))},
      {"A of 5 bytes beside a good record", bytesOf(Message::Response(0, 2)
                                                        .Name({"a"})
                                                        .Fixed(1, 1, 0, 4)
                                                        .U32(0x0a000001)
                                                        .Name({"b"})
                                                        .Fixed(1, 1, 0, 5)
                                                        .U32(0x0a000002)
                                                        .U8(0))},
      {"A of 3 bytes", bytesOf(Message::Response(0, 1).Name({"a"}).Fixed(1, 1, 0, 3).U8(1).U8(2).U8(3))},
      {"AAAA of 4 bytes", bytesOf(Message::Response(0, 1).Name({"a"}).Fixed(28, 1, 0, 4).U32(1))},
      {"SRV of 6 bytes", bytesOf(Message::Response(0, 1).Name({"a"}).Fixed(33, 1, 0, 6).U16(0).U16(0).U16(80))},
      {"SRV target past the end",
       bytesOf(Message::Response(0, 1).Name({"a"}).Fixed(33, 1, 0, 7).U16(0).U16(0).U16(80).U8(5))},
      {"PTR target pointing past the end",
       bytesOf(Message::Response(0, 1).Name({"a"}).Fixed(12, 1, 0, 2).Pointer(0x3fff))},
      {"label length 64",
       bytesOf(Message::Response(0, 1).U8(64).Raw(std::string(64, 'a')).U8(0).Fixed(1, 1, 0, 4).U32(1))},
      {"record name runs off the end", bytesOf(Message::Response(0, 1).U8(5).Raw("ab"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ParseResponse(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrMalformed));
    EXPECT_EQ(r.error().Text(), "malformed DNS message");
  }
}

TEST(HostileDns, NamePointersAndLimits) {
  // Labels at 12: "a" "b" 0; a pointer to them at 17.
  Message m = Message::Response(0, 0);
  // After the header, a length-1 label 'a' sits at 12, 'b' at 14 and the zero byte at 16, so the
  // plain read ends at 17. At 17 comes the label 'c' and then a pointer to 12 at 19, so next is
  // 21.
  m.Name({"a", "b"}).U8(1).Raw("c").Pointer(12);
  auto plain = ReadName(m.bytes, 12);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->labels, (Labels{"a", "b"}));
  EXPECT_EQ(plain->next, 17u);
  auto viaPointer = ReadName(m.bytes, 17);
  ASSERT_TRUE(viaPointer);
  EXPECT_EQ(viaPointer->labels, (Labels{"c", "a", "b"}));
  EXPECT_EQ(viaPointer->next, 21u);  // after the first pointer's two bytes

  // A label holding "." stays one label.
  Message dotted = Message::Response(0, 0);
  dotted.Name({"a.b"});
  EXPECT_EQ(ReadName(dotted.bytes, 12)->labels, (Labels{"a.b"}));

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  auto at12 = [](Message x) { return x.bytes; };
  // A chain of n pointers, each to the next, ending in the root name.
  auto chain = [](int n) {
    Message x = Message::Response(0, 0);
    // Pointer i sits at 12 + 2i and points to the one after it; the last points to the zero byte
    // written after the loop.
    for (int i = 0; i < n; ++i) x.Pointer(static_cast<uint16_t>(12 + 2 * (i + 1)));
    return x.U8(0).bytes;
  };
  // Labels totalling exactly 255 (label lengths plus one each), and one more.
  auto longName = [](int extra) {
    Message x = Message::Response(0, 0);
    for (int i = 0; i < 4; ++i) x.U8(62).Raw(std::string(62, 'x'));          // 4 * 63 = 252
    x.U8(static_cast<uint8_t>(2 + extra)).Raw(std::string(2 + extra, 'y'));  // + 3 (+ extra)
    return x.U8(0).bytes;
  };
  // 64 pointers is the most ReadName follows, and 65 fails; bytes 64 and 191 fall in the refused
  // range of label types.
  std::vector<Case> cases = {
      {"pointer to itself", at12(Message::Response(0, 0).Pointer(12)), false},
      {"two pointers in a loop", at12(Message::Response(0, 0).Pointer(14).Pointer(12)), false},
      {"64 pointers", chain(64), true},
      {"65 pointers", chain(65), false},
      {"255 bytes", longName(0), true},
      {"256 bytes", longName(1), false},
      {"label byte 64", at12(Message::Response(0, 0).U8(64)), false},
      {"label byte 191", at12(Message::Response(0, 0).U8(191).U8(0)), false},
      {"pointer cut after one byte", at12(Message::Response(0, 0).U8(0xC0)), false},
      {"label past the end", at12(Message::Response(0, 0).U8(3).Raw("ab")), false},
      {"no terminating zero", at12(Message::Response(0, 0).U8(1).Raw("a")), false},
      {"position past the end", at12(Message::Response(0, 0)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts reading at 12, just past the header.
    auto r = ReadName(c.bytes, 12);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrMalformed));
    }
  }
}

// A later duplicate key loses even when its case differs, and a string without '=' gets an empty
// value.
TEST(ParseTXT, Strings) {
  struct Case {
    const char* what;
    std::string data;
    TxtMap want;
  };
  const Case cases[] = {
      {"first occurrence wins, keys lower-cased",
       Message::Txt({"v=1", "ID=abc", "id=xyz", "flag"}),
       {{"v", "1"}, {"id", "abc"}, {"flag", ""}}},
      {"value keeps its case and further =", Message::Txt({"fp=AB=cd"}), {{"fp", "AB=cd"}}},
      {"empty key skipped", Message::Txt({"=x", "", "a=1"}), {{"a", "1"}}},
      {"string past the data ends the walk",
       Message::Txt({"a=1"}) + "\x09"
                               "b=2",
       {{"a", "1"}}},
      {"empty value", Message::Txt({"os="}), {{"os", ""}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> data(c.data.begin(), c.data.end());
    EXPECT_EQ(ParseTxt(data), c.want);
  }
}

// Letter case does not matter in keys or in service matching. An extra label, another service, or
// a trailing dot inside a label all fail to match, and a dotted label keys differently from two
// labels.
TEST(Names, KeysAndService) {
  EXPECT_EQ(NameKey({"Phone", "_Quaylark", "_tcp", "LOCAL"}), NameKey({"phone", "_quaylark", "_TCP", "local"}));
  EXPECT_NE(NameKey({"a.b"}), NameKey({"a", "b"}));
  EXPECT_TRUE(IsService({"My Phone", "_quaylark", "_tcp", "local"}));
  EXPECT_TRUE(IsService({"x", "_QUAYLARK", "_TCP", "Local"}));
  EXPECT_FALSE(IsService({"_quaylark", "_tcp", "local"}));
  EXPECT_FALSE(IsService({"a", "b", "_quaylark", "_tcp", "local"}));
  EXPECT_FALSE(IsService({"x", "_other", "_tcp", "local"}));
  EXPECT_TRUE(IsServiceName({"_quaylark", "_tcp", "local"}));
  EXPECT_FALSE(IsServiceName({"_quaylark.", "_tcp", "local"}));
}

}  // namespace
}  // namespace qk::discovery
