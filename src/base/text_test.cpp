/*
 * Checks the text helpers against fixed tables: quoting, UTF-8 decoding, repair, lowering and
 * caseless comparison, hex and base64, RFC 3339 parsing and formatting, SHA-256 and record text.
 * Each test walks an array of input and expected output and reports the failing input. The RFC
 * 3339 tests build their expected instants with the local helper at, which all parse and format
 * cases share.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/quote.h"
#include "base/record_text.h"
#include "base/rfc3339.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace qk {
namespace {

using namespace std::chrono;

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"IMG_0001.JPG", R"("IMG_0001.JPG")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},                         // invalid byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"ab\xe2\x82", R"("ab\xe2\x82")"},             // cut short
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // é stays
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself is printable
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"\xc2\x80", R"("\u0080")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag (format)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},       // not a character
  };
  // The expected text labels a failure because the input may hold unprintable bytes.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// ToValidUTF8 turns each bad byte, including a lone C3 cut short at the end, into the three bytes
// EF BF BD.
TEST(UTF8, DecodeAndRepair) {
  EXPECT_EQ(DecodeRune("\xe2\x82\xac").value, U'€');
  EXPECT_EQ(DecodeRune("\xe2\x82\xac").width, 3u);
  // After F4 the second byte may be at most 8F, so 90 fails and the lead byte alone is consumed as
  // one bad byte.
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80").width, 1u);  // above U+10FFFF
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("caf\xc3"));
  EXPECT_EQ(ToValidUTF8("a\xff"
                        "b\xc3"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
}

TEST(UTF8, ToLowerSimple) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Alpha", "alpha"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"\xC4\xB0", "i"},
      {"\xD0\x90\xCE\x91", "\xD0\xB0\xCE\xB1"},  // Cyrillic A, Greek Alpha
      {"\xE2\x84\xAA", "k"},                     // Kelvin sign
      {"a\xFF"
       "B",
       "a\xFF"
       "b"},  // a broken byte stays
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToLowerSimple(in), want) << in;
}

// Hex writes lower case and Unhex accepts either case. Odd length and non-hex digits give an empty
// result.
TEST(Hex, RoundTrip) {
  const uint8_t bytes[] = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(Hex(bytes), "00abff10");
  EXPECT_EQ(Unhex("00ABff10"), std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
  EXPECT_FALSE(Unhex("abc"));
  EXPECT_FALSE(Unhex("zz"));
}

TEST(Base64, RoundTripsAndRefusesLooseText) {
  // The test vectors of RFC 4648, section 10, and bytes that use every bit.
  struct Case {
    std::string plain, text;
  };
  // The last vector, 00 FF FE 80, brings out both '+' and '/' of the alphabet.
  const Case cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
                        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe\x80", 4), "AP/+gA=="}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64(c.plain), c.text);
    EXPECT_EQ(Unbase64(c.text), c.plain) << c.text;
  }
  // Unbase64 refuses short or missing padding, too much padding, text after padding, padding at
  // the start, white space, a newline and the URL-safe '-'.
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-v", "=Zm9"}) {
    EXPECT_FALSE(Unbase64(bad)) << bad;
  }
}

// Builds a Time from UTC calendar fields plus nanoseconds, leaving its last member
// value-initialised. Tests compare against it with SameInstant or, when the offset matters, with
// ==.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, uint32_t ns = 0) {
  return Time{sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s), ns, {}};
}

TEST(RFC3339, Parse) {
  struct Case {
    const char* text;
    bool ok;
    Time instant;
    int offsetMinutes;
  };
  // 12:00+02:00 is 10:00 UTC, and 20:30-03:30 crosses into 1 June at 00:00 UTC. Digits past the
  // ninth are dropped, not rounded: .1234567891234 keeps 123456789. Adding 23:59 to the last
  // moment of 9999 lands in year 10000.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", true, at(2024, 5, 1, 10, 0, 0), 0},
      {"2024-05-01T10:00:00.123Z", true, at(2024, 5, 1, 10, 0, 0, 123'000'000), 0},
      {"2024-05-01T12:00:00+02:00", true, at(2024, 5, 1, 10, 0, 0), 120},
      {"2024-05-31T20:30:00-03:30", true, at(2024, 6, 1, 0, 0, 0), -210},
      {"2024-05-01T10:00:00.1234567891234Z", true, at(2024, 5, 1, 10, 0, 0, 123'456'789), 0},
      {"0001-01-01T00:00:00Z", true, at(1, 1, 1, 0, 0, 0), 0},
      {"9999-12-31T23:59:59.999999999-23:59", true, at(10000, 1, 1, 23, 58, 59, 999'999'999), -1439},
      {"2024-05-01T10:00:00", false, {}, 0},   // no zone
      {"2024-05-01 10:00:00Z", false, {}, 0},  // no T
      {"2024-05-01t10:00:00z", false, {}, 0},
      {"24-05-01T10:00:00Z", false, {}, 0},
      {"2024-02-30T10:00:00Z", false, {}, 0},
      {"2024-05-01T24:00:00Z", false, {}, 0},
      {"2024-05-01T10:00:60Z", false, {}, 0},
      {"2024-05-01T10:00:00.Z", false, {}, 0},
      {"2024-05-01T10:00:00+0200", false, {}, 0},
      {"2024-05-01T10:00:00Zjunk", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!c.ok) {
      // Every refusal must name the input the way Quote renders it.
      EXPECT_NE(t.error().Text().find(Quote(c.text)), std::string::npos) << t.error().Text();
      continue;
    }
    // SameInstant compares the moment only, so the offset is checked on its own in minutes.
    EXPECT_TRUE(SameInstant(*t, c.instant)) << c.text;
    EXPECT_EQ(t->offset, minutes(c.offsetMinutes)) << c.text;
  }
}

// FormatRFC3339 trims trailing zeros from the fraction, drops a zero fraction and pads the year to
// four digits.
TEST(RFC3339, Format) {
  EXPECT_EQ(FormatRFC3339(at(2024, 5, 1, 10, 0, 0)), "2024-05-01T10:00:00Z");
  EXPECT_EQ(FormatRFC3339(at(2024, 5, 1, 10, 0, 0, 500'000'000)), "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(FormatRFC3339(at(2024, 5, 1, 10, 0, 0, 1)), "2024-05-01T10:00:00.000000001Z");
  EXPECT_EQ(FormatRFC3339(at(999, 1, 2, 3, 4, 5)), "0999-01-02T03:04:05Z");
  Time t = at(2024, 5, 1, 10, 0, 0);
  t.offset = minutes(-210);
  // With an offset the wall clock is local: 10:00 UTC at -03:30 reads 06:30. Parsing that text
  // back must equal t exactly, offset included.
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T06:30:00-03:30");
  auto back = ParseRFC3339(FormatRFC3339(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(TimeText(at(2024, 5, 1, 10, 0, 0, 250'000'000)), "2024-05-01 10:00:00.25 +0000 UTC");
  // 1714557600 seconds after the epoch is 2024-05-01T10:00:00Z, and 120 ns becomes .00000012 once
  // the trailing zero is trimmed.
  EXPECT_EQ(FormatRFC3339(SysTime(seconds(1714557600) + nanoseconds(120))), "2024-05-01T10:00:00.00000012Z");
  // 01:00+01:00 on 1 June is 00:00 UTC, one hour after 23:00 UTC on 31 May.
  EXPECT_TRUE(Before(at(2024, 5, 31, 23, 0, 0), *ParseRFC3339("2024-06-01T01:00:00+01:00")));
  EXPECT_EQ(TimeText(Time{}), "1970-01-01 00:00:00 +0000 UTC");
}

// Two Update calls must hash like one. HexSum resets the state, so a second sum is the digest of
// the empty string.
TEST(Sha256, KnownVectorsAndStreaming) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.HexSum(), Sha256Hex("abc"));
  EXPECT_EQ(h.HexSum(), Sha256Hex(""));  // starts over after a sum
}

// Name:value pairs are joined by single spaces; an empty value leaves nothing after its colon.
TEST(RecordText, FieldsInBraces) {
  EXPECT_EQ(RecordText({{"Device", "d1"}, {"RID", ""}, {"Size", "12"}}), "{Device:d1 RID: Size:12}");
  EXPECT_EQ(RecordText({}), "{}");
}

// A bad byte matches only the identical bad byte. An encoded U+FFFD (three bytes) is not a match
// for FF, though both decode to U+FFFD.
TEST(UTF8, EqualFoldSimple) {
  struct Fold {
    std::string a, b;
    bool equal;
  };
  const Fold folds[] = {
      {"abc", "ABC", true},
      {"k", "\xe2\x84\xaa", true},     // Kelvin sign
      {"\xcf\x82", "\xce\xa3", true},  // final sigma and capital sigma
      {"\xc3\xa9", "\xc3\x89", true},  // é É
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"", "", true},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"a\xef\xbf\xbd", "a\xff", false},  // U+FFFD itself is not an invalid byte
  };
  for (const auto& c : folds) EXPECT_EQ(EqualFoldSimple(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace qk
