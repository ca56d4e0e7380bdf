// Our own lines' reader against the general decoder: wherever the quick reader
// takes a line it must give exactly what the general one gives, and it must
// leave every line it does not fully understand to the general one.
#include "store/internal/own_line.h"

#include <gtest/gtest.h>

#include "store/codec.h"

namespace qk::store {
namespace {

using namespace std::chrono;

// Every text is free of quotes, backslashes and control bytes, the size has no leading zero, and
// created is set, so the test expects its line in own form. The 120 ms fraction takes safeAt
// through a fractional time.
Entry sample() {
  return Entry{.device = "5f0c2a8e",
               .asset = "A1B2-C3/L0/001",
               .rid = "photo",
               .modified = "2024-05-01T10:00:00Z",
               .name = "IMG_0001.HEIC",
               .path = "/home/ana/Pictures/2024/05/IMG_0001.HEIC",
               .size = 2'345'678,
               .sha256 = std::string(64, 'c'),
               .safeAt = Time::FromSys(time_point_cast<nanoseconds>(sys_days(2025y / 3 / 1)) + milliseconds(120)),
               .created = "2024-05-01T09:00:00+02:00"};
}

// The encoder ends a line with its line feed. Dropping it gives the line in the form LogFile::Open
// hands to its callback.
std::string line(const Entry& e) {
  std::string l = codec::EncodeEntryLine(e);
  l.pop_back();
  return l;
}

std::string line(const Gone& g) {
  std::string l = codec::EncodeGoneLine(g);
  l.pop_back();
  return l;
}

// Same outcome as the general decoder whenever the quick reader answers.
void expectAgreement(std::string_view line, bool ownForm) {
  EntryView view;
  // view points into line, which outlives the comparison below. EntryOf copies what it shows into
  // owned strings.
  bool quick = ReadOwnEntry(line, view);
  Entry general;
  bool decoded = codec::DecodeEntry(line, general);
  // Checking quick against the expected form catches a reader that refuses a line of its own form
  // as well as one that takes a foreign line.
  EXPECT_EQ(quick, ownForm) << line;
  // When the quick reader refuses, the general decoder's answer is not checked, because the line
  // may be valid JSON of another form or not valid at all.
  if (quick) {
    EXPECT_TRUE(decoded) << line;
    EXPECT_EQ(EntryOf(view), general) << line;
  }
}

TEST(OwnLine, EntriesAgreeWithTheGeneralDecoder) {
  Entry noCreated = sample();
  // An empty created is expected in own form too: ReadOwnEntry leaves created empty when the key
  // is absent and reads "" when it is present.
  noCreated.created = "";
  Entry accented = sample();
  // Non-ASCII bytes take Text's ValidUTF8 check instead of the ASCII shortcut.
  accented.path = "/home/josé/Imágenes/2024/05/Été 🌅.HEIC";
  accented.name = "Été 🌅.HEIC";
  Entry escaped = sample();
  // JSON requires the quotes and the backslash to be escaped, so the line holds a backslash and
  // Text refuses it.
  escaped.name = "a \"quoted\" <name> & \\ more";  // written with escapes
  Entry control = sample();
  // A raw tab is below 0x20 and its escape begins with a backslash, so Text refuses it either way.
  control.path = "/tmp/tab\there";
  Entry emptyTexts = sample();
  // Text accepts a zero-length text, since the closing quote may follow the opening one at once.
  emptyTexts.modified = "";
  emptyTexts.path = "";
  emptyTexts.name = "";
  Entry zero = sample();
  // Count takes a lone 0; only a longer number that starts with 0, like 01 below, is refused.
  zero.size = 0;

  // Kept whole so the damaged cases below can add to, or cut from, a line known to be in own form.
  const std::string own = line(sample());
  struct Case {
    std::string line;
    bool ownForm;
  } cases[] = {
      {own, true},
      {line(noCreated), true},
      {line(accented), true},
      {line(emptyTexts), true},
      {line(zero), true},
      {line(escaped), false},
      {line(control), false},
      // Valid JSON in another form: white space, another key order, a key in
      // another case, an unknown key, a null, created empty, a negative size.
      {R"({ "device":"d","asset":"a","rid":"r","modified":"","name":"n","path":"p","size":1,"sha256":"s","safeAt":"2025-01-01T00:00:00Z"})",
       false},
      {R"({"asset":"a","device":"d","rid":"r","modified":"","name":"n","path":"p","size":1,"sha256":"s","safeAt":"2025-01-01T00:00:00Z"})",
       false},
      {R"({"Device":"d","asset":"a","rid":"r","modified":"","name":"n","path":"p","size":1,"sha256":"s","safeAt":"2025-01-01T00:00:00Z"})",
       false},
      {R"({"device":"d","asset":"a","rid":"r","modified":"","name":"n","path":"p","size":1,"sha256":"s","safeAt":"2025-01-01T00:00:00Z","x":[1]})",
       false},
      {R"({"device":"d","asset":"a","rid":"r","modified":null,"name":"n","path":"p","size":1,"sha256":"s","safeAt":"2025-01-01T00:00:00Z"})",
       false},
      {R"({"device":"d","asset":"a","rid":"r","modified":"","name":"n","path":"p","size":1,"sha256":"s","safeAt":"2025-01-01T00:00:00Z","created":""})",
       true},
      {R"({"device":"d","asset":"a","rid":"r","modified":"","name":"n","path":"p","size":-5,"sha256":"s","safeAt":"2025-01-01T00:00:00Z"})",
       false},
      // A time with its own offset and a long fraction reads the same.
      {R"({"device":"d","asset":"a","rid":"r","modified":"","name":"n","path":"p","size":1,"sha256":"s","safeAt":"2025-01-01T00:00:00.1234567891-03:30"})",
       true},
      // Not valid, or not of the shape: both refuse.
      {R"({"device":"d","asset":"a","rid":"r","modified":"","name":"n","path":"p","size":01,"sha256":"s","safeAt":"2025-01-01T00:00:00Z"})",
       false},
      {R"({"device":"d","asset":"a","rid":"r","modified":"","name":"n","path":"p","size":99999999999999999999,"sha256":"s","safeAt":"2025-01-01T00:00:00Z"})",
       false},
      {R"({"device":"d","asset":"a","rid":"r","modified":"","name":"n","path":"p","size":1.5,"sha256":"s","safeAt":"2025-01-01T00:00:00Z"})",
       false},
      {R"({"device":"d","asset":"a","rid":"r","modified":"","name":"n","path":"p","size":1,"sha256":"s","safeAt":"yesterday"})",
       false},
      {R"({"device":"d","asset":"a","rid":"r","modified":"","name":"n","path":"p","size":"1","sha256":"s","safeAt":"2025-01-01T00:00:00Z"})",
       false},
      {own + "x", false},
      {own + "}", false},
      {own.substr(0, own.size() - 1), false},
      {own.substr(0, 40), false},
      {"\xef\xbb\xbf" + own, false},  // a byte order mark
      {R"({"device":"d\xff","asset":"a","rid":"r","modified":"","name":"n","path":"p","size":1,"sha256":"s","safeAt":"2025-01-01T00:00:00Z"})",
       false},
      {"{\"device\":\"\xed\xa0\x80\",\"asset\":\"a\",\"rid\":\"r\",\"modified\":\"\",\"name\":\"n\",\"path\":\"p\","
       "\"size\":1,"
       "\"sha256\":\"s\",\"safeAt\":\"2025-01-01T00:00:00Z\"}",
       false},  // an encoded surrogate
      {"", false},
      {"null", false},
      {"[]", false},
  };
  // Among the refused sizes: -5 fails because Count takes no sign, 1.5 stops Count at the '.' and
  // then fails the next literal, and the 20-digit size exceeds Count's 18 digits.
  for (const auto& c : cases) expectAgreement(c.line, c.ownForm);
}

TEST(OwnLine, GoneRecordsAgreeWithTheGeneralDecoder) {
  Gone g{.device = "d",
         .asset = "A/1",
         .at = Time::FromSys(time_point_cast<nanoseconds>(sys_days(2025y / 3 / 2))),
         .by = "quaylark",
         .back = false};
  Gone back = g;
  // ReadOwnGone takes back only in the form ,"back":true. An explicit false, as in the cases
  // below, leaves a ',' where '}' must come, so it is refused.
  back.back = true;
  back.by = "phone";
  Gone odd = g;
  odd.by = "someone else";
  struct Case {
    std::string line;
    bool ownForm;
  } cases[] = {
      {line(g), true},
      {line(back), true},
      {line(odd), true},
      {R"({"device":"d","asset":"a","at":"2025-01-01T00:00:00Z","by":"phone","back":false})", false},
      {R"({"device":"d","asset":"a","at":"2025-01-01T00:00:00Z","by":"phone","back":1})", false},
      {R"({"device":"d","asset":"a","by":"phone","at":"2025-01-01T00:00:00Z"})", false},
      {R"({"device":"d","asset":"a\u0041","at":"2025-01-01T00:00:00Z","by":"phone"})", false},
      {R"({"device":"d","asset":"a","at":"2025-01-01T00:00:00Z","by":"phone"} )", false},
  };
  // The same agreement check as expectAgreement, applied to gone records.
  for (const auto& c : cases) {
    GoneView view;
    bool quick = ReadOwnGone(c.line, view);
    Gone general;
    bool decoded = codec::DecodeGone(c.line, general);
    EXPECT_EQ(quick, c.ownForm) << c.line;
    if (quick) {
      EXPECT_TRUE(decoded) << c.line;
      EXPECT_EQ(GoneOf(view), general) << c.line;
    }
  }
}

}  // namespace
}  // namespace qk::store
