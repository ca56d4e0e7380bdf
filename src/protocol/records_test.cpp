/*
 * Checks that an asset's time comes from Created when it parses and otherwise from Modified, that
 * the failure names the asset and quotes both fields, and that resource lookup is exact and
 * returns the first match.
 */
#include "protocol/records.h"

#include <gtest/gtest.h>

namespace qk::protocol {
namespace {

using namespace std::chrono;

TEST(AssetCreatedTime, PrefersCreatedThenModified) {
  struct Case {
    std::string created, modified;
    sys_seconds want;
    uint32_t nanos = 0;
  };
  // Every readable case resolves to this one instant; the +02:00 case shows the offset is applied,
  // since 12:00 at +02:00 is 10:00 UTC.
  const sys_seconds may1 = sys_days{2024y / May / 1} + 10h;
  // The fractional case keeps 123000000 nanoseconds; the last three fall back to Modified because
  // Created is empty, not a time, or has no zone.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2020-01-01T00:00:00Z", may1},
      {"2024-05-01T10:00:00.123Z", "", may1, 123'000'000},
      {"2024-05-01T12:00:00+02:00", "", may1},
      {"", "2024-05-01T10:00:00Z", may1},
      {"yesterday", "2024-05-01T10:00:00Z", may1},
      {"2023-01-01T10:00:00", "2024-05-01T10:00:00Z", may1},  // no zone: not readable
  };
  for (const auto& c : cases) {
    Asset a{.id = "A1", .created = c.created, .modified = c.modified};
    auto t = a.CreatedTime();
    ASSERT_TRUE(t) << c.created << " / " << c.modified << ": " << t.error().Text();
    EXPECT_EQ(t->seconds, c.want) << c.created;
    EXPECT_EQ(t->nanos, c.nanos) << c.created;
  }
}

TEST(AssetCreatedTime, NoReadableDateNamesAssetAndQuotesBoth) {
  // Created has no zone and Modified is not a time, so neither parses; the expected text shows the
  // inner quotes escaped with backslashes.
  Asset a{.id = "IMG-7", .created = "2024-05-01T10:00:00", .modified = "said \"never\""};
  auto t = a.CreatedTime();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(),
            R"(asset IMG-7 has no readable date (created "2024-05-01T10:00:00", modified "said \"never\""))");
}

TEST(AssetResource, FirstExactMatchOnly) {
  Asset a{.id = "A",
          .resources = {{.rid = "photo", .name = "first.heic"},
                        {.rid = "edited", .name = "edit.jpg"},
                        {.rid = "photo", .name = "second.heic"}}};
  auto r = a.Resource("photo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "first.heic");
  EXPECT_EQ(a.Resource("edited")->name, "edit.jpg");
  // Matching is case-sensitive, and an empty RID finds nothing.
  EXPECT_FALSE(a.Resource("Photo"));
  EXPECT_FALSE(a.Resource("video"));
  EXPECT_FALSE(a.Resource(""));
}

}  // namespace
}  // namespace qk::protocol
