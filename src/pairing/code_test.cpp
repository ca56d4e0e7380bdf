/*
 * Table-driven checks of NormalizeCode: typed forms that must clean up to one 8-character code,
 * and inputs that must be refused with ErrCode itself. Each row's input goes into the assertion
 * message, so a failing row names itself.
 */
#include "pairing/code.h"

#include <gtest/gtest.h>

namespace qk::pairing {
namespace {

TEST(NormalizeCode, CleansUpWhatPeopleType) {
  struct Case {
    std::string typed, want;
  };
  const Case cases[] = {
      {"7k3m-xq9p", "7K3MXQ9P"},
      {"7K3M XQ9P", "7K3MXQ9P"},
      {"  \t7K3MXQ9P\t ", "7K3MXQ9P"},
      {"7-K-3-M-X-Q-9-P", "7K3MXQ9P"},
      {"iLoO-IlOo",
       "1100"
       "1100"},
      {"ABCDEFGH", "ABCDEFGH"},
      {"vwxyz012", "VWXYZ012"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeCode(c.typed);
    // ASSERT ends the test at the first refused input, because got is dereferenced just below.
    ASSERT_TRUE(got) << c.typed;
    EXPECT_EQ(*got, c.want) << c.typed;
  }
}

TEST(NormalizeCode, RefusesWhatIsNotACode) {
  const std::string cases[] = {
      "",
      "7K3MXQ9",     // 7
      "7K3MXQ9PA",   // 9
      "7K3M\nXQ9P",  // a line break is not a separator
      "7K3MXQ9P\r\n",
      "7K3MUQ9P",  // U is not in the alphabet
      "7K3M_XQ9P",
      "7K3M.XQ9P",
      "7K3M\xc3\xa9Q9P",  // é
      "7K3MXQ9\xc4\xb1",  // dotless ı: not read as I
      std::string("7K3M\0XQ9P", 9),
      "--------",
  };
  for (const auto& c : cases) {
    auto got = NormalizeCode(c);
    ASSERT_FALSE(got) << c;
    // SameAs, not Is: the refusal must be the sentinel itself, with nothing wrapped around it.
    EXPECT_TRUE(got.error().SameAs(ErrCode));
  }
  EXPECT_EQ(ErrCode.Text(), "a pairing code is 8 letters and digits");
}

}  // namespace
}  // namespace qk::pairing
