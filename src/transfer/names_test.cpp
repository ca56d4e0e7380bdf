/*
 * Checks the naming rules on fixed cases: SafeName's cleaning, fallback, reserved names and length
 * cuts, where SplitExt and Numbered put the extension, PartName's hash prefix, MonthDir's use of
 * the time's own offset and PartialDirName's hashing of any identifier that is not a plain name.
 */
#include "transfer/names.h"

#include <gtest/gtest.h>

#include "base/sha256.h"

namespace qk::transfer {
namespace {

TEST(SafeName, Cases) {
  struct Case {
    std::string name, id, rid, mime, want;
  };
  // 296 + 4 = 300 bytes; the base is cut to 196, so the name is exactly 200.
  const std::string longBase(296, 'a');
  // The whole three-byte sign goes, so the result is 195 + 4 = 199 bytes, one under the limit.
  const std::string multibyte =
      std::string(195, 'a') + "\xe2\x82\xac" + ".jpg";  // 202 bytes; cutting 2 would split the euro sign
  // "..." loses all its dots and falls back to the MIME type; "COM0" is not reserved, as only
  // digits 1 to 9 count; "LPT9 .x" is reserved although its space stays in the output.
  const Case cases[] = {
      {"IMG_0001.HEIC", "A1", "r0", "image/heic", "IMG_0001.HEIC"},
      {"DCIM/100APPLE/IMG_0002.JPG", "A1", "r0", "", "IMG_0002.JPG"},
      {"a\\b\\c.jpg", "A1", "r0", "", "c.jpg"},
      {"wh?t*.jpg", "A1", "r0", "", "wh_t_.jpg"},
      {"<a>:\"b|.png", "A1", "r0", "", "_a___b_.png"},
      {"tab\there\n.jpg", "A1", "r0", "", "tabhere.jpg"},
      {"bad\xff\x7f"
       "byte.jpg",
       "A1", "r0", "", "badbyte.jpg"},
      {"  holiday. . ..", "A1", "r0", "", "holiday"},
      {"", "A1", "r0", "image/jpeg", "A1-r0.jpg"},
      {"", "A1", "r0", "IMAGE/HEIC", "A1-r0.heic"},
      {"...", "A1", "r0", "video/quicktime", "A1-r0.mov"},
      {"", "A1", "r0", "image/png", "A1-r0.png"},
      {"", "A1", "r0", "application/x-nothing-known", "A1-r0"},
      {".hidden", "A1", "r0", "image/jpeg", ".hidden"},
      {"CON.jpg", "A1", "r0", "", "_CON.jpg"},
      {"com1.txt", "A1", "r0", "", "_com1.txt"},
      {"con.tar.gz", "A1", "r0", "", "_con.tar.gz"},
      {"COM0.jpg", "A1", "r0", "", "COM0.jpg"},
      {"LPT9 .x", "A1", "r0", "", "_LPT9 .x"},
      {longBase + ".jpg", "A1", "r0", "", std::string(196, 'a') + ".jpg"},
      {multibyte, "A1", "r0", "", std::string(195, 'a') + ".jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeName(c.name, c.id, c.rid, c.mime), c.want) << c.name;

  // A 17-byte extension is no extension: the whole name is cut to 200 bytes.
  std::string ext17 = "." + std::string(16, 'e');
  // 250 + 17 = 267 bytes, all of them base, so the cut keeps the first 200, which are all b's.
  std::string got = SafeName(std::string(250, 'b') + ext17, "A1", "r0", "");
  EXPECT_EQ(got, std::string(200, 'b'));
}

TEST(Names, SplitNumberedPart) {
  EXPECT_EQ(SplitExt("a.tar.gz"), (std::pair<std::string, std::string>{"a.tar", ".gz"}));
  EXPECT_EQ(SplitExt(".hidden"), (std::pair<std::string, std::string>{".hidden", ""}));
  EXPECT_EQ(SplitExt("dir.d/name"), (std::pair<std::string, std::string>{"dir.d/name", ""}));
  EXPECT_EQ(SplitExt("x." + std::string(15, 'e')).second, "." + std::string(15, 'e'));
  EXPECT_EQ(SplitExt("x." + std::string(16, 'e')).second, "");

  EXPECT_EQ(Numbered("IMG_0001.HEIC", 2), "IMG_0001 (2).HEIC");
  EXPECT_EQ(Numbered("a.tar.gz", 3), "a.tar (3).gz");
  EXPECT_EQ(Numbered(".hidden", 2), ".hidden (2)");
  EXPECT_EQ(Numbered("IMG.jpg", 1), "IMG.jpg");
  EXPECT_EQ(Numbered("IMG.jpg", 0), "IMG.jpg");

  EXPECT_EQ(PartName("X", "r0"), Sha256Hex("X").substr(0, 32) + "-r0.part");
  // An id that looks like a path still gives a name without a slash, since only its hash goes into
  // the name.
  EXPECT_EQ(PartName("../../etc", "r0").find('/'), std::string::npos);
}

TEST(Names, MonthDirUsesTheTimesOwnOffset) {
  EXPECT_EQ(MonthDir(*ParseRFC3339("2024-06-01T01:00:00+02:00")), "2024/06");  // May 31st in UTC
  EXPECT_EQ(MonthDir(*ParseRFC3339("2023-12-31T23:30:00-05:00")), "2023/12");
  EXPECT_EQ(MonthDir(*ParseRFC3339("0999-01-02T00:00:00Z")), "0999/01");
}

TEST(Names, PartialDirNameNeverLeavesItsFolder) {
  EXPECT_EQ(PartialDirName("3F2A-phone_1.x~"), "3F2A-phone_1.x~");
  const std::string bads[] = {
      "", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3), "C:x", "CON", std::string(129, 'a'), "caf\xc3\xa9"};
  for (const std::string& bad : bads) {
    std::string got = PartialDirName(bad);
    // 3 bytes of "id-" plus 32 lower-case hex digits.
    EXPECT_EQ(got.size(), 35u) << bad;
    EXPECT_TRUE(got.starts_with("id-")) << bad;
    EXPECT_EQ(got.find_first_not_of("id-0123456789abcdef"), std::string::npos) << bad;
  }
  // Different identifiers still get different names, so the fallback is not one fixed folder.
  EXPECT_NE(PartialDirName("../x"), PartialDirName("../y"));
}

}  // namespace
}  // namespace qk::transfer
