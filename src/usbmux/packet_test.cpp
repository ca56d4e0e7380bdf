/*
 * Tests the packet framing and Exchange over a connected socket pair, with one end playing the
 * multiplexer. They cover the exact bytes of a written packet and round trips of small, empty and
 * largest payloads. They also cover ReadPacket's header checks and short reads, and the
 * cancellation of a waiting read. Last come Exchange's tag matching, its refusal of non-dictionary
 * answers and the way it picks a time limit.
 */
#include "usbmux/internal/packet.h"

#include <gtest/gtest.h>

#include "net/dial.h"
#include "support/stream_pair.h"

namespace qk::usbmux {
namespace {

using namespace std::chrono_literals;

// ours is the end under test. Send writes raw bytes into theirs and requires them all to go out in
// one call, so it suits only small inputs.
struct Pair {
  net::Fd ours, theirs;
  Pair() { std::tie(ours, theirs) = qk::testing::StreamPair(); }
  void Send(std::string_view bytes) {
    ASSERT_EQ(platform::SendSome(theirs.Get(), bytes.data(), bytes.size()), std::ptrdiff_t(bytes.size()));
  }
};

// Builds the four little-endian words independently of WritePacket, so that headers with bad
// fields can be sent.
std::string header(uint32_t length, uint32_t version, uint32_t type, uint32_t tag) {
  std::string h;
  for (uint32_t v : {length, version, type, tag}) {
    for (int i = 0; i < 4; i++) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return h;
}

TEST(Packet, WriteIsHeaderThenPayload) {
  Pair p;
  ASSERT_TRUE(WritePacket(Background(), p.ours.Get(), 0x01020304, "<x/>"));
  std::string got(64, '\0');
  auto n = platform::RecvSome(p.theirs.Get(), got.data(), got.size());
  // 16 header bytes plus the 4-byte payload: the length word is 0x14 = 20, and the tag 0x01020304
  // appears as 04 03 02 01.
  ASSERT_EQ(n, 20);
  got.resize(20);
  EXPECT_EQ(got, std::string("\x14\0\0\0\x01\0\0\0\x08\0\0\0\x04\x03\x02\x01<x/>", 20));
}

TEST(Packet, ReadsWhatWasWritten) {
  Pair p;
  // Makes a packet of exactly kMaxPacket bytes, the largest length ReadPacket accepts.
  std::string big(kMaxPacket - kHeaderSize, 'z');
  ASSERT_TRUE(WritePacket(Background(), p.theirs.Get(), 7, "hello"));
  auto a = ReadPacket(Background(), p.ours.Get());
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->tag, 7u);
  EXPECT_EQ(a->payload, "hello");

  // The largest packet, written from another thread since it outgrows the
  // socket's buffer.
  std::thread writer([&] { ASSERT_TRUE(WritePacket(Background(), p.theirs.Get(), 9, big)); });
  auto b = ReadPacket(Background(), p.ours.Get());
  writer.join();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->payload.size(), big.size());

  // An empty payload.
  p.Send(header(16, 1, 8, 3));
  // The header alone, length 16, is a whole packet, so no payload read takes place.
  auto c = ReadPacket(Background(), p.ours.Get());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->tag, 3u);
  EXPECT_EQ(c->payload, "");
}

TEST(Packet, HeaderChecks) {
  struct Case {
    std::string header;
    std::string want;  // empty: the header passes, and the missing payload is a short read
  };
  // After each header the peer is closed. A header that passes the checks therefore hits end of
  // input on its payload. 1048576 is the largest accepted length and 17 the smallest with a
  // payload, and both fail as "closed after 0 of" rather than as a header error.
  const Case cases[] = {
      {header(15, 1, 8, 1), "usbmux: packet of 15 bytes"},
      {header(0, 1, 8, 1), "usbmux: packet of 0 bytes"},
      {header(1048577, 1, 8, 1), "usbmux: packet of 1048577 bytes"},
      {header(0xFFFFFFFF, 1, 8, 1), "usbmux: packet of 4294967295 bytes"},
      {header(1048576, 1, 8, 1), ""},
      {header(17, 1, 8, 1), ""},
      {header(20, 2, 8, 1), "usbmux: packet version 2 type 8"},
      {header(20, 1, 7, 1), "usbmux: packet version 1 type 7"},
      {header(20, 0, 0, 1), "usbmux: packet version 0 type 0"},
  };
  for (const auto& c : cases) {
    Pair p;
    p.Send(c.header);
    // Closing the peer makes any further read return zero bytes instead of waiting forever.
    p.theirs.Reset();
    auto r = ReadPacket(Background(), p.ours.Get());
    ASSERT_FALSE(r);
    if (c.want.empty()) {
      EXPECT_EQ(r.error().Text().find("usbmux: packet"), std::string::npos) << r.error().Text();
      EXPECT_NE(r.error().Text().find("the connection closed after 0 of"), std::string::npos) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

TEST(Packet, ShortHeaderAndPayload) {
  {
    Pair p;
    p.Send(header(20, 1, 8, 1).substr(0, 10));
    p.theirs.Reset();
    auto r = ReadPacket(Background(), p.ours.Get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "read from the multiplexer: the connection closed after 10 of 16 bytes");
  }
  {
    Pair p;
    // Length 20 announces a 4-byte payload, of which only 2 bytes arrive.
    p.Send(header(20, 1, 8, 1) + "ab");
    p.theirs.Reset();
    auto r = ReadPacket(Background(), p.ours.Get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "read from the multiplexer: the connection closed after 2 of 4 bytes");
  }
}

TEST(Packet, ContextEndsAWaitingRead) {
  Pair p;
  auto [ctx, cancel] = WithCancel(Background());
  // The cancel may land before or after ReadPacket starts waiting. Await checks ctx_.Err() at the
  // top of its loop and again after each wake-up, so both orders end in ErrCanceled.
  std::thread canceller([c = cancel] { c(); });
  auto r = ReadPacket(ctx, p.ours.Get());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
}

TEST(Exchange, TagsAndAnswers) {
  const std::string dictAnswer = "<plist><dict><key>a</key><integer>1</integer></dict></plist>";
  struct Case {
    std::string name;
    uint32_t answerTag;
    std::string answer;
    std::string want;  // empty: success
  };
  // The peer expects tag 2 and a Ping request, then answers with answerTag and the given payload.
  // "<plist/>" decodes to no value at all.
  const Case cases[] = {
      {"dictionary", 2, dictAnswer, ""},
      {"another tag", 1, dictAnswer, "usbmux: answer to tag 1, expected 2"},
      {"not a dictionary", 2, "<plist><array/></plist>", "usbmux: the answer is not a dictionary"},
      {"no value", 2, "<plist/>", "usbmux: no plist value: unexpected end of input"},
  };
  for (const auto& c : cases) {
    Pair p;
    // Reads before writing, since Exchange writes its request before waiting for the answer.
    std::thread peer([&] {
      auto req = ReadPacket(Background(), p.theirs.Get());
      ASSERT_TRUE(req) << req.error().Text();
      EXPECT_EQ(req->tag, 2u);
      EXPECT_NE(req->payload.find("<key>MessageType</key>\n\t<string>Ping</string>"), std::string::npos);
      ASSERT_TRUE(WritePacket(Background(), p.theirs.Get(), c.answerTag, c.answer));
    });
    auto r = Exchange(Background(), p.ours.Get(), 2, plist::Dict{{"MessageType", "Ping"}});
    peer.join();
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r->at("a").Get<int64_t>(), 1);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
}

TEST(Exchange, LimitWithoutADeadlineOfTheCaller) {
  // A peer that never answers: the exchange's own limit ends it.
  Pair p;
  // Background has no deadline, so the 50ms from opts bounds the read while the peer stays silent.
  auto r = Exchange(Background(), p.ours.Get(), 1, plist::Dict{}, ExchangeOptions{.timeout = 50ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();

  // The caller's deadline wins over the default limit.
  auto [ctx, stop] = WithTimeout(Background(), 50ms);
  // ctx already has a deadline of 50ms, so the hour-long timeout is ignored and the exchange still
  // fails quickly.
  auto r2 = Exchange(ctx, p.ours.Get(), 1, plist::Dict{}, ExchangeOptions{.timeout = std::chrono::hours(1)});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), ErrDeadlineExceeded)) << r2.error().Text();
}

}  // namespace
}  // namespace qk::usbmux
