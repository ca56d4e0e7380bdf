/*
 * Checks the JSON mapping and the scanner. Encode is tested for exact key order, null for empty
 * optionals and the optional access key, and every record for round trips through Decode. Other
 * tests cover the null-versus-zero rule and the refusal of wrong shapes and types. Hostile answers
 * test the caps on depth, text, word length and value count, the replacement of ill-formed UTF-8,
 * and error texts that give a position but no bytes. The scanner tests feed one byte per piece and
 * compare the kept text.
 */
#include "protocol/json.h"
#include "protocol/internal/bounded_json.h"
#include "protocol/json_scan.h"

#include <gtest/gtest.h>

namespace qk::protocol {
namespace {

TEST(ProtocolJSON, InfoWritesKeysInOrderAndLeavesOutEmptyAccess) {
  Info info{.v = 1,
            .deviceId = "d1",
            .name = "Anna's phone",
            .os = "ios",
            .model = "iPhone 15",
            .appVersion = "1.0.0",
            .fingerprint = "ab",
            .paired = true,
            .deleteMode = "ask"};
  // access is empty, so its key is left out and the expected text ends at delete.
  EXPECT_EQ(Encode(info),
            R"({"v":1,"deviceId":"d1","name":"Anna's phone","os":"ios","model":"iPhone 15","appVersion":"1.0.0",)"
            R"("fingerprint":"ab","paired":true,"delete":"ask"})");
  info.access = "partial";
  // access comes last, after delete, following the record's order.
  EXPECT_TRUE(Encode(info).ends_with(R"("paired":true,"delete":"ask","access":"partial"})")) << Encode(info);
  auto back = Decode<Info>(Encode(info));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, info);
}

TEST(ProtocolJSON, ReadingIgnoresUnknownKeysAndZeroesAbsentOnes) {
  // The unknown extra key is skipped with everything it holds, null leaves paired false, and the
  // order of keys in the input does not matter.
  auto info = Decode<Info>(R"({"deviceId":"d1","extra":{"nested":[1,2]},"paired":null,"v":1})");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(*info, (Info{.v = 1, .deviceId = "d1"}));
  EXPECT_EQ(info->access, "");
}

TEST(ProtocolJSON, AssetRoundTripInOrder) {
  Asset a{.id = "A1",
          .kind = "video",
          .created = "2024-05-01T10:00:00Z",
          .modified = "2024-05-02T10:00:00Z",
          .width = 1920,
          .height = 1080,
          .duration = 12.5,
          .resources = {{.rid = "video", .name = "IMG_0001.MOV", .mime = "video/quicktime", .size = 5000000000},
                        {.rid = "alternate", .name = "x", .mime = "image/jpeg"}}};
  // next and the second resource's size are nullopt, so both come out as null; the first size
  // needs more than 32 bits.
  std::string text = Encode(AssetPage{.assets = {a}});
  EXPECT_EQ(
      text,
      R"({"assets":[{"id":"A1","kind":"video","created":"2024-05-01T10:00:00Z","modified":"2024-05-02T10:00:00Z",)"
      R"("width":1920,"height":1080,"duration":12.5,"resources":[)"
      R"({"rid":"video","name":"IMG_0001.MOV","mime":"video/quicktime","size":5000000000},)"
      R"({"rid":"alternate","name":"x","mime":"image/jpeg","size":null}]}],"next":null})");
  auto back = Decode<AssetPage>(text);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->assets.size(), 1u);
  EXPECT_EQ(back->assets[0], a);
}

TEST(ProtocolJSON, NullableFieldsStayDistinctFromZero) {
  struct Case {
    std::string text;
    std::optional<double> duration;
    std::optional<int64_t> size;
  };
  // Null and absence both give nullopt, an explicit 0 stays 0, and INT64_MAX is the largest
  // integer accepted; an integer duration reads as a double.
  const Case cases[] = {
      {R"({"duration":null,"resources":[{"size":null}]})", std::nullopt, std::nullopt},
      {R"({"resources":[{}]})", std::nullopt, std::nullopt},
      {R"({"duration":0,"resources":[{"size":0}]})", 0.0, 0},
      {R"({"duration":3,"resources":[{"size":9223372036854775807}]})", 3.0, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto a = Decode<Asset>(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().Text();
    EXPECT_EQ(a->duration, c.duration) << c.text;
    ASSERT_EQ(a->resources.size(), 1u);
    EXPECT_EQ(a->resources[0].size, c.size) << c.text;
  }
}

TEST(ProtocolJSON, LastPageWithNullOrAbsentNext) {
  // {} has neither key, so assets is empty as well.
  for (std::string text : {R"({"assets":[],"next":null})", R"({"assets":[]})", R"({})"}) {
    auto page = Decode<AssetPage>(text);
    ASSERT_TRUE(page) << text;
    EXPECT_FALSE(page->next) << text;
  }
  auto page = Decode<AssetPage>(R"({"assets":[{"id":"x"}],"next":"bzo0OTk"})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->next, "bzo0OTk");
  EXPECT_EQ(page->assets.at(0).id, "x");
}

TEST(ProtocolJSON, RequestsAsThePhoneReadsThem) {
  EXPECT_EQ(Encode(PairRequest{.laptopId = "L1", .laptopName = "desk", .proof = "00ff"}),
            R"({"laptopId":"L1","laptopName":"desk","proof":"00ff"})");
  EXPECT_EQ(Encode(DeleteRequest{
                .items = {{.id = "a", .rid = "photo", .sha256 = "aa"}, {.id = "a", .rid = "edited", .sha256 = "bb"}}}),
            R"({"items":[{"id":"a","rid":"photo","sha256":"aa"},{"id":"a","rid":"edited","sha256":"bb"}]})");
  EXPECT_EQ(Encode(DeleteRequest{}), R"({"items":[]})");
}

TEST(ProtocolJSON, AnswersAsThePhoneSendsThem) {
  auto pair = Decode<PairResponse>(R"({"deviceId":"d","name":"n","token":"t","proof":"p"})");
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, (PairResponse{.deviceId = "d", .name = "n", .token = "t", .proof = "p"}));
  auto del = Decode<DeleteResponse>(R"({"deleted":["a","b"],"kept":[{"id":"c","reason":"not_found"}]})");
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, (DeleteResponse{.deleted = {"a", "b"}, .kept = {{.id = "c", .reason = "not_found"}}}));
  auto hash = Decode<HashResponse>(R"({"sha256":"abc"})");
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->sha256, "abc");
  auto err = Decode<Error>(R"({"error":"bad_code","message":"no"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, (Error{.code = "bad_code", .message = "no"}));
}

TEST(ProtocolJSON, ReadsOnlyTheFirstValue) {
  // The newline ends the first object; the second object and the trailing words are never parsed.
  auto hash = Decode<HashResponse>("{\"sha256\":\"ab\"}\n{\"sha256\":\"cd\"} trailing garbage");
  ASSERT_TRUE(hash) << hash.error().Text();
  EXPECT_EQ(hash->sha256, "ab");
}

TEST(ProtocolJSON, RefusesWhatIsNotTheRecord) {
  // In order: no value, blank text, a cut-off object, and a list, null and a text at the top. Then
  // come a text, a fraction and 2^64 − 1 where an integer is wanted, wrong types for a flag and
  // for a text, and two numbers apart.
  const std::string cases[] = {
      "",
      "   ",
      R"({"v":1,"deviceId":"d)",  // cut off
      R"([{"v":1}])",
      "null",
      R"("text")",
      R"({"v":"1"})",
      R"({"v":1.5})",
      R"({"v":18446744073709551615})",
      R"({"paired":"yes"})",
      R"({"deviceId":7})",
      R"({"v":1 2})",  // two numbers, not 12
  };
  for (const auto& text : cases) EXPECT_FALSE(Decode<Info>(text)) << text;
  // A type error deep down fails the whole record: an object for a list, a text for a size two
  // lists down, a number for next, and a number as a text list item.
  EXPECT_FALSE(Decode<AssetPage>(R"({"assets":{"id":"x"}})"));
  EXPECT_FALSE(Decode<AssetPage>(R"({"assets":[{"resources":[{"size":"12"}]}]})"));
  EXPECT_FALSE(Decode<AssetPage>(R"({"next":5})"));
  EXPECT_FALSE(Decode<DeleteResponse>(R"({"deleted":[1]})"));
}

TEST(ProtocolJSON, WritingNeverFailsOnBrokenText) {
  // The byte 0xFF is not valid UTF-8 and is written as the three bytes of U+FFFD.
  EXPECT_EQ(Encode(PairRequest{.laptopId = "L", .laptopName = "desk\xff", .proof = "p"}),
            "{\"laptopId\":\"L\",\"laptopName\":\"desk\xef\xbf\xbd\",\"proof\":\"p\"}");
}

TEST(ProtocolJSON, ParseErrorsDoNotRepeatWhatWasSent) {
  // A broken answer can carry a secret; the error names a position only.
  for (std::string text : {R"({"token":"s3cret\q"})", R"({"token":"s3cret)", R"({"token":s3cret})"}) {
    auto r = Decode<PairResponse>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos) << r.error().Text();
    EXPECT_TRUE(r.error().Text().starts_with("malformed JSON at byte ")) << r.error().Text();
  }
}

}  // namespace
}  // namespace qk::protocol

namespace qk::protocol {
namespace {

// Answers a hostile phone could send.
TEST(HostileJSON, DepthIsBounded) {
  // The object is level 1 and the brackets add depth − 1, so nested(64) is exactly 64 levels. The
  // brackets sit under the unknown key x, which is skipped but still counted.
  auto nested = [](int depth) {
    return R"({"deviceId":"d","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(Decode<Info>(nested(kMaxJSONDepth)));
  // Sixteen MiB of [ is refused at its 65th byte by the same depth check.
  for (std::string text : {nested(kMaxJSONDepth + 1), std::string(16 << 20, '[')}) {
    auto r = Decode<Info>(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("nested deeper than 64"), std::string::npos) << r.error().Text();
  }
}

TEST(HostileJSON, IllFormedUTF8InANameReadsAsReplacement) {
  // Three ill-formed spots in one name: a lone 0xFF, a three-byte run that becomes three
  // replacements, and a last byte with no continuation. The second asset still reads normally.
  std::string page = R"({"assets":[{"id":"A","resources":[{"rid":"photo","name":")"
                     "IMG\xff_\xed\xa0\x80.jpg\xc3"
                     R"("}]},{"id":"B","resources":[{"rid":"photo","name":"fine.jpg"}]}]})";
  auto r = Decode<AssetPage>(page);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->assets.size(), 2u);
  EXPECT_EQ(r->assets[0].resources[0].name, "IMG\uFFFD_\uFFFD\uFFFD\uFFFD.jpg\uFFFD");
  EXPECT_EQ(r->assets[1].resources[0].name, "fine.jpg");
}

TEST(HostileJSON, OnlyTheFirstValueIsRead) {
  // The scan stops after the first object, so a second value, invalid bytes or unclosed brackets
  // in the tail are never looked at.
  for (std::string tail : {"", " ", "{\"v\":2}", "garbage \xff", "[[[["}) {
    auto r = Decode<Info>(R"({"v":1,"deviceId":"d"})" + tail);
    ASSERT_TRUE(r) << tail;
    EXPECT_EQ(r->v, 1);
  }
}

TEST(HostileJSON, LexicalFaultsAndCapsAreRefusedBeforeParsing) {
  struct Case {
    std::string text, why;
  };
  // Each reason is checked in the message: a text never closed, a text one byte over kMaxJSONText,
  // a 100-digit number, a raw 0x01 in a text, nothing at all, blank text, and a close with no
  // container open.
  const std::vector<Case> cases = {
      {R"({"name":"never closed)" + std::string(1000, 'x'), "the text ends inside its JSON value"},
      {R"({"name":")" + std::string(kMaxJSONText + 1, 'x') + R"("})", "a text longer than 1048576 bytes"},
      {R"({"v":)" + std::string(100, '1') + "}", "a number or word longer than 64 bytes"},
      {"{\"name\":\"a\x01\"}", "a control character in a text"},
      {"", "no JSON value"},
      {"   ", "no JSON value"},
      {"]", "an unexpected ]"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Info>(c.text);
    ASSERT_FALSE(r) << c.why;
    EXPECT_TRUE(r.error().Text().starts_with("malformed JSON at byte ")) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.why), std::string::npos) << r.error().Text();
  }
  // Too many values, even of known keys.
  std::string many = R"({"deleted":[)";
  // kMaxJSONValues + 1 texts, plus the list and the object around them. All sit under a known key,
  // so skipping cannot account for them.
  for (size_t i = 0; i <= kMaxJSONValues; ++i) many += i ? ",\"x\"" : "\"x\"";
  many += "]}";
  auto r = Decode<DeleteResponse>(many);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("more than 200000 values"), std::string::npos) << r.error().Text();
}

TEST(HostileJSON, UnknownKeysAreSkippedWhateverTheyHold) {
  // The sha256 inside junk is never read as a field, because all of junk is skipped; only the
  // top-level sha256 counts.
  auto r = Decode<HashResponse>(R"({"junk":{"a":[1,{"b":null}],"sha256":"no"},"sha256":"yes","more":[[]]})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->sha256, "yes");
}

TEST(JSONScan, KeepsTheFirstValueWithUnknownKeysAsNullAcrossPieces) {
  struct Case {
    std::string text, kept;
  };
  // Escaped quotes and brackets inside a text do not end it. Unknown keys keep their place as null
  // even when their value holds known keys. Whitespace is dropped except one space after a word,
  // so [1 2,\n3\t] keeps 1 and 2 apart and turns the tab after 3 into a space.
  const std::vector<Case> cases = {
      {R"({"name":"}\"]"} tail)", R"({"name":"}\"]"})"},
      {R"( [1, [2],{"x":[{"id":1}],"id":"a"}]x)", R"([1,[2],{"x":null,"id":"a"}])"},
      {R"({"pad":"xxxx","deleted":["a"],"junk":{"deleted":1},"kept":[]})",
       R"({"pad":null,"deleted":["a"],"junk":null,"kept":[]})"},
      {R"("text"  )", R"("text")"},
      {"12 ", "12"},
      {"[1 2,\n3\t]", "[1 2,3 ]"},
      {"true", "true"},
  };
  for (const auto& c : cases) {
    ValueScanner scan;
    std::string kept;
    for (char ch : c.text) {
      if (scan.Feed(std::string_view(&ch, 1), kept) != ValueScanner::State::kMore) break;
    }
    // Finish is what completes true, which has no delimiter; for the other cases it leaves kDone
    // as it is.
    ASSERT_EQ(scan.Finish(), ValueScanner::State::kDone) << c.text << ": " << scan.Why();
    EXPECT_EQ(kept, c.kept) << c.text;
  }
}

}  // namespace
}  // namespace qk::protocol
