/*
 * Table tests of the identifier checks: each case pairs an input with whether it must pass,
 * covering length limits, allowed characters and trailing or embedded control bytes.
 */
#include "protocol/rules.h"

#include <string>

#include <gtest/gtest.h>

namespace qk::protocol {
namespace {

struct Case {
  std::string text;
  bool want;
};

TEST(Rules, ValidID) {
  // 128 characters pass and 129 fail; a percent-encoded slash, UTF-8 letters, a trailing newline
  // and an embedded NUL all fail.
  const Case cases[] = {
      {"A1b2.C3_d4~E5-f6", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {"..", true},  // only characters that need no escaping; no path meaning of its own
      {"a%2F", false},
      {"caf\xc3\xa9", false},
      {"abc\n", false},
      {std::string("ab\0c", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.text), c.want) << c.text;
}

TEST(Rules, ValidRID) {
  const Case cases[] = {
      {"photo", true},  {"editedvideo", true}, {std::string(16, 'a'), true}, {std::string(17, 'a'), false},
      {"Photo", false}, {"", false},           {"photo-2", false},           {"photo\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidRID(c.text), c.want) << c.text;
}

TEST(Rules, ValidSHA) {
  const std::string good = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string upper = good;
  // One upper-case digit is enough to fail, as are 63 or 65 digits and a non-hex final character.
  upper[0] = 'E';
  const Case cases[] = {
      {good, true}, {upper, false}, {good.substr(1), false}, {good + "0", false}, {good.substr(0, 63) + "g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSHA(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qk::protocol
