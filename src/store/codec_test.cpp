/*
 * Tests the store's JSON codec. devices.json must be written indented, escaped and in record
 * order, and must read back to equal devices. Its reader must skip unknown keys and nulls but
 * refuse wrong types, with messages that name a path and never quote the file. Log lines must be
 * compact, must round-trip, and must decode by the same rules: lenient about shape, strict about
 * types.
 */
#include "store/codec.h"

#include <gtest/gtest.h>

namespace qk::store::codec {
namespace {

using namespace std::chrono;

// A UTC Time a given span after midnight of a civil day; for example, 2025-03-01 plus 10 h 120 ms
// is written below as "2025-03-01T10:00:00.12Z".
Time at(sys_days day, nanoseconds sinceMidnight) {
  return Time::FromSys(time_point_cast<nanoseconds>(day) + sinceMidnight);
}

TEST(Codec, DevicesFileIsIndentedInRecordOrderWithoutFinalNewline) {
  Device full{.id = "phone-1",
              .name = "Ana's <Phone> & co",
              .os = "ios",
              .model = "iPhone15,2",
              .fingerprint = "ab12",
              .token = "qk-aesgcm1:AAAA",
              .host = "192.168.1.20",
              .port = 41820,
              .destination = "/home/ana/Pictures",
              .autoDelete = true,
              .keepMonths = 3,
              .keepSince = "",
              .pairedAt = at(2025y / 3 / 1, hours(10) + milliseconds(120))};
  // bare leaves destination, autoDelete, keepMonths and keepSince at zero, so the encoder omits
  // those four keys. Its other fields are still written, with empty or zero values.
  Device bare{.id = "p2", .pairedAt = ZeroTime()};
  std::string got = EncodeDevicesFile({"0b7e3c7a-2f45-4d8e-9c61-5a1f7f0e9d11", {full, bare}});
  EXPECT_EQ(got, R"({
  "laptopId": "0b7e3c7a-2f45-4d8e-9c61-5a1f7f0e9d11",
  "devices": [
    {
      "id": "phone-1",
      "name": "Ana's \u003cPhone\u003e \u0026 co",
      "os": "ios",
      "model": "iPhone15,2",
      "fingerprint": "ab12",
      "token": "qk-aesgcm1:AAAA",
      "host": "192.168.1.20",
      "port": 41820,
      "destination": "/home/ana/Pictures",
      "autoDelete": true,
      "keepMonths": 3,
      "pairedAt": "2025-03-01T10:00:00.12Z"
    },
    {
      "id": "p2",
      "name": "",
      "os": "",
      "model": "",
      "fingerprint": "",
      "token": "",
      "host": "",
      "port": 0,
      "pairedAt": "0001-01-01T00:00:00Z"
    }
  ]
})");
  EXPECT_EQ(EncodeDevicesFile({"x", {}}), "{\n  \"laptopId\": \"x\",\n  \"devices\": []\n}");

  // The round trip only holds if every key the encoder omitted decodes back to the same zero
  // value.
  auto back = DecodeDevicesFile(got);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->devices.size(), 2u);
  EXPECT_EQ(back->devices[0], full);
  EXPECT_EQ(back->devices[1], bare);
}

TEST(Codec, DevicesFileReaderIsLenientAboutShapeAndStrictAboutTypes) {
  // Lenient input: an unknown nested key, "PORT" in another case, a null keepSince, a null list
  // item, an unknown top-level key, and laptopId after devices.
  auto ok = DecodeDevicesFile(
      R"({"devices":[{"id":"a","extra":{"x":[1]},"PORT":7,"keepSince":null},null],"laptopId":"L","more":1})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->laptopId, "L");
  ASSERT_EQ(ok->devices.size(), 2u);
  EXPECT_EQ(ok->devices[0].port, 7);
  EXPECT_EQ(ok->devices[0].pairedAt, ZeroTime());
  // A null item still takes its place in the list, as a default Device.
  EXPECT_EQ(ok->devices[1], Device{});
  // A top-level null reads as an empty file rather than an error.
  EXPECT_TRUE(DecodeDevicesFile("null").value().laptopId.empty());

  struct Case {
    std::string in, want;
  };
  // "{" and "" both end before the JSON does, because the parser's error byte lies past the text.
  // The exponents overflow a double and are caught as out_of_range. 1.5 is "a number" because
  // kindOf gives that for any non-integer number. 1 for autoDelete reaches setFromBool, which
  // refuses anything but a bool.
  const Case cases[] = {
      {"{", "the text ends before the JSON does"},
      {"", "the text ends before the JSON does"},
      {R"({"laptopId":"x"} tail)", "invalid JSON at byte 19"},
      {"1E5151", "a number is out of range"},
      {R"({"devices":[{"port":-1e999}]})", "a number is out of range"},
      {"[]", "expected an object, found a list"},
      {R"({"laptopId":5})", "laptopId: expected text, found a number"},
      {R"({"devices":{}})", "devices: expected a list, found an object"},
      {R"({"devices":["a"]})", "devices[0]: expected an object, found text"},
      {R"({"devices":[{"port":"1"}]})", "devices[0].port: expected a whole number, found text"},
      {R"({"devices":[{"port":1.5}]})", "devices[0].port: expected a whole number, found a number"},
      {R"({"devices":[{"autoDelete":1}]})", "devices[0].autoDelete: expected true or false, found a number"},
  };
  for (const auto& c : cases) {
    auto r = DecodeDevicesFile(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.want) << c.in;
  }
}

// Three ways to fail while inside the token: an unterminated string, a raw control byte within the
// string, and an unquoted value. None of the messages may contain the token's text.
TEST(Codec, DecoderMessagesNeverQuoteTheFile) {
  for (std::string in : {R"({"devices":[{"token":"s3cr3t-tok)",
                         R"({"devices":[{"token":"s3cr3t-tok)"
                         "\x01\"}]}",
                         R"({"devices":[{"token":s3cr3t-tok}]})"}) {
    auto r = DecodeDevicesFile(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().find("s3cr3t"), std::string::npos) << r.error().Text();
  }
}

// The 500 ns in safeAt is written as ".0000005". The empty created is omitted, and once it is set
// it is appended as the last key.
TEST(Codec, LogLinesAreCompactInRecordOrder) {
  Entry e{.device = "d1",
          .asset = "A/1",
          .rid = "photo",
          .modified = "2024-05-01T10:00:00+02:00",
          .name = "IMG_1.HEIC",
          .path = "/home/ana/Pictures/2024/05/IMG_1.HEIC",
          .size = 12,
          .sha256 = std::string(64, 'a'),
          .safeAt = at(2025y / 3 / 1, hours(10) + nanoseconds(500)),
          .created = ""};
  EXPECT_EQ(EncodeEntryLine(e),
            R"({"device":"d1","asset":"A/1","rid":"photo","modified":"2024-05-01T10:00:00+02:00","name":"IMG_1.HEIC",)"
            R"("path":"/home/ana/Pictures/2024/05/IMG_1.HEIC","size":12,"sha256":")" +
                std::string(64, 'a') + R"(","safeAt":"2025-03-01T10:00:00.0000005Z"})" + "\n");
  e.created = "2024-04-30T08:00:00Z";
  std::string line = EncodeEntryLine(e);
  EXPECT_TRUE(line.ends_with(R"(,"created":"2024-04-30T08:00:00Z"})"
                             "\n"));
  Entry back;
  // The trailing line feed is cut off because DecodeEntry takes the line without it.
  ASSERT_TRUE(DecodeEntry(std::string_view(line).substr(0, line.size() - 1), back));
  EXPECT_EQ(back, e);

  Gone g{.device = "d1", .asset = "A1", .at = at(2025y / 1 / 2, seconds(3)), .by = "quaylark"};
  EXPECT_EQ(EncodeGoneLine(g), R"({"device":"d1","asset":"A1","at":"2025-01-02T00:00:03Z","by":"quaylark"})"
                               "\n");
  // back is written only when true, after by.
  g.back = true;
  EXPECT_EQ(EncodeGoneLine(g), R"({"device":"d1","asset":"A1","at":"2025-01-02T00:00:03Z","by":"quaylark","back":true})"
                               "\n");
}

TEST(Codec, LogLineDecoding) {
  struct Case {
    std::string line;
    bool ok;
  };
  // 18446744073709551615 exceeds int64's maximum, so number_unsigned refuses it. A top-level array
  // or string is refused at depth 0. A known key holding an array is refused by open(). Trailing
  // text after the object fails because sax_parse is strict.
  const Case cases[] = {
      {R"({"sha256":"s","size":3})", true},
      {R"({"x":{"y":[1,{"z":null}]},"sha256":"s"})", true},  // unknown keys, nested, ignored
      {R"({"SHA256":"s"})", true},                           // keys match regardless of case
      {R"({"safeAt":null,"sha256":"s"})", true},
      {"null", true},
      {"", false},
      {"[]", false},
      {"\"x\"", false},
      {R"({"sha256":1})", false},
      {R"({"size":1.5})", false},
      {R"({"size":"1"})", false},
      {R"({"size":18446744073709551615})", false},
      {R"({"safeAt":"yesterday"})", false},
      {R"({"device":["d"]})", false},
      {R"({"sha256":"s"} {})", false},
      {R"({"sha256":"s")", false},
  };
  for (const auto& c : cases) {
    Entry e;
    EXPECT_EQ(DecodeEntry(c.line, e), c.ok) << c.line;
  }
  Entry e;
  // size accepts a negative number. safeAt keeps its +01:00 offset and its .5 fraction through the
  // round trip.
  ASSERT_TRUE(DecodeEntry(R"({"SHA256":"s","size":-4,"safeAt":"2025-01-02T03:04:05.5+01:00"})", e));
  EXPECT_EQ(e.sha256, "s");
  EXPECT_EQ(e.size, -4);
  EXPECT_EQ(FormatRFC3339(e.safeAt), "2025-01-02T03:04:05.5+01:00");

  Gone g;
  ASSERT_TRUE(DecodeGone(R"({"device":"d","asset":"a","by":"phone","back":true,"at":"2025-01-02T00:00:00Z"})", g));
  EXPECT_TRUE(g.back);
  EXPECT_EQ(g.by, "phone");
  // g is reused; decoding resets it first, and "yes" for a boolean field fails.
  EXPECT_FALSE(DecodeGone(R"({"back":"yes"})", g));
}

// Both printouts show the zero time as "0001-01-01 00:00:00 +0000 UTC" and a 120 ms fraction as
// ".12".
TEST(Codec, RecordPrintouts) {
  Entry e{.device = "d", .asset = "a", .sha256 = "x"};
  EXPECT_EQ(EntryText(e),
            "{Device:d Asset:a RID: Modified: Name: Path: Size:0 SHA256:x SafeAt:0001-01-01 00:00:00 +0000 UTC "
            "Created:}");
  Gone g{.device = "d", .asset = "a", .at = at(2025y / 3 / 1, hours(10) + milliseconds(120)), .by = "me"};
  EXPECT_EQ(GoneText(g), "{Device:d Asset:a At:2025-03-01 10:00:00.12 +0000 UTC By:me Back:false}");
}

}  // namespace
}  // namespace qk::store::codec
