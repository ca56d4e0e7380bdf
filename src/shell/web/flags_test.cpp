/*
 * Checks ParseFlags against both value spellings, the rule that --no-browser exists only where
 * FlagRules.opensBrowser is set, and the error text for each kind of bad input.
 */
#include "shell/web/flags.h"

#include <gtest/gtest.h>

namespace qk::web {
namespace {

TEST(FlagsTest, ReadsEveryOptionInBothSpellings) {
  auto f = ParseFlags({"--port", "8080", "--settings=/s", "--choose-folder", "/d", "--allow-host", "127.0.0.1:1",
                       "--allow-host=127.0.0.1:2"},
                      {.program = "quaylark-web"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->port, 8080);
  EXPECT_EQ(f->settings, "/s");
  EXPECT_EQ(f->chooseFolder, "/d");
  // --allow-host may repeat, and every value is kept in the order given.
  EXPECT_EQ(f->extraHosts, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
  EXPECT_FALSE(f->noBrowser);
}

TEST(FlagsTest, NoBrowserOnlyWhereTheShellOpensOne) {
  auto windows = ParseFlags({"--no-browser"}, {.program = "quaylark", .opensBrowser = true});
  ASSERT_TRUE(windows) << windows.error().Text();
  EXPECT_TRUE(windows->noBrowser);
  // The same argument is unknown once opensBrowser is left false.
  auto web = ParseFlags({"--no-browser"}, {.program = "quaylark-web"});
  ASSERT_FALSE(web);
  EXPECT_NE(web.error().Text().find("unknown option --no-browser"), std::string::npos) << web.error().Text();
}

TEST(FlagsTest, RefusesWhatIsNotAnOption) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view says;
  };
  // A bare "--port" fails in next, before any number is read; an empty --settings value is read,
  // then refused.
  const Case cases[] = {
      {{"--port", "65536"}, "is not a port number"},     {{"--port", "-1"}, "is not a port number"},
      {{"--port", "80x"}, "is not a port number"},       {{"--port"}, "--port needs a value"},
      {{"--settings", ""}, "--settings needs a folder"}, {{"--no-browser=1"}, "unknown option --no-browser"},
      {{"--verbose"}, "unknown option --verbose"},       {{"stray"}, "unknown option stray"},
  };
  for (const auto& c : cases) {
    // opensBrowser is set for every case, so "--no-browser=1" fails on its inline value alone.
    auto f = ParseFlags(c.args, {.program = "quaylark", .opensBrowser = true});
    ASSERT_FALSE(f) << c.says;
    EXPECT_NE(f.error().Text().find(c.says), std::string::npos) << f.error().Text();
  }
}

}  // namespace
}  // namespace qk::web
