/*
 * Table tests for parseContentRange: accepted headers with the first byte and size they yield, and
 * refused headers with the exact error text, which always quotes the whole header.
 */
#include "phone/content_range.h"

#include <gtest/gtest.h>

namespace qk::phone {
namespace {

TEST(ParseContentRange, Accepted) {
  struct Case {
    std::string text;
    int64_t first, size;
  };
  const Case cases[] = {
      {"bytes 0-99/100", 0, 100},
      {"bytes 1000-1999/2000", 1000, 2000},
      {"bytes 1000-1999/*", 1000, -1},
      {"bytes 1000-/1000", 1000, 1000},  // the last byte is not examined
      {"bytes +5-9/20", 5, 20},          // a sign is part of a decimal integer
      {"bytes 0-0/9223372036854775807", 0, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto r = parseContentRange(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->first, c.first) << c.text;
    EXPECT_EQ(r->size, c.size) << c.text;
  }
}

TEST(ParseContentRange, RefusedWithTheHeaderQuoted) {
  // Each string fails at the first check it meets. The doubled space makes the start text begin
  // with a space, which is not a digit. One past INT64_MAX overflows. An empty size, a doubled
  // star and a trailing newline all fail parseInt.
  const std::pair<std::string, std::string> cases[] = {
      {"bytes=1000-1999/2000", R"(no bytes unit in "bytes=1000-1999/2000")"},
      {"Bytes 1000-1999/2000", R"(no bytes unit in "Bytes 1000-1999/2000")"},
      {"", R"(no bytes unit in "")"},
      {"bytes 1000-1999", R"(no size in "bytes 1000-1999")"},
      {"bytes 1000/2000", R"(no span in "bytes 1000/2000")"},
      {"bytes -5-9/20", R"(bad start in "bytes -5-9/20")"},
      {"bytes x-9/20", R"(bad start in "bytes x-9/20")"},
      {"bytes  5-9/20", R"(bad start in "bytes  5-9/20")"},
      {"bytes 9223372036854775808-9/*", R"(bad start in "bytes 9223372036854775808-9/*")"},
      {"bytes 1000-1999/500", R"(bad size in "bytes 1000-1999/500")"},
      {"bytes 0-1/", R"(bad size in "bytes 0-1/")"},
      {"bytes 0-1/**", R"(bad size in "bytes 0-1/**")"},
      {"bytes 0-1/2\n", R"(bad size in "bytes 0-1/2\n")"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parseContentRange(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), want);
  }
}

}  // namespace
}  // namespace qk::phone
