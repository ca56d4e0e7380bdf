/*
 * Tests folder lookups, the host name and local dates under a controlled environment: each block
 * sets or clears HOME, XDG_CONFIG_HOME or TZ through ScopedEnv for its own scope.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/local_date.h"
#include "support/scoped_env.h"

namespace qk::platform {
namespace {

using test::ScopedEnv;

TEST(Folders, ConfigDirFollowsXdgThenHome) {
  ScopedEnv home("HOME", "/home/ana");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/conf");
    EXPECT_EQ(ConfigDir().value(), "/srv/conf");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(ConfigDir().value(), "/home/ana/.config");
  }
  {
    // An empty value falls back to the home folder, as an unset one does.
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    EXPECT_EQ(ConfigDir().value(), "/home/ana/.config");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/conf");  // invalid, so ignored
    EXPECT_EQ(ConfigDir().value(), "/home/ana/.config");
  }
  EXPECT_EQ(HomeDir().value(), "/home/ana");
}

TEST(Folders, HomeFromUserDatabaseWithoutHome) {
  ScopedEnv home("HOME", nullptr);
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  auto dir = HomeDir();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_FALSE(dir->empty());
  // A slash is added only when the home folder lacks one, so a home of "/" expects "/.config".
  EXPECT_EQ(ConfigDir().value(), (dir->back() == '/' ? *dir : *dir + "/") + ".config");
}

TEST(Host, HostNameIsNotEmpty) {
  auto name = HostName();
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_FALSE(name->empty());
}

TEST(LocalDate, FollowsTheZone) {
  using namespace std::chrono;
  // 2025-03-01T02:30:00Z is still 28 February west of UTC.
  SysTime t = sys_days(2025y / 3 / 1) + hours(2) + minutes(30);
  {
    ScopedEnv tz("TZ", "UTC");
    EXPECT_EQ(LocalDateOf(t), (LocalDate{2025, 3, 1}));
  }
  {
    ScopedEnv tz("TZ", "EST+5");  // a POSIX zone rule: needs no time zone database
    // EST+5 lies five hours behind UTC: 02:30 UTC is 21:30 the day before.
    EXPECT_EQ(LocalDateOf(t), (LocalDate{2025, 2, 28}));
  }
  {
    // A POSIX rule's sign is inverted, so this zone is 14 hours ahead: 11:00 UTC on 31 December is
    // 01:00 on 1 January.
    ScopedEnv tz("TZ", "<+14>-14");
    EXPECT_EQ(LocalDateOf(sys_days(2024y / 12 / 31) + hours(11)), (LocalDate{2025, 1, 1}));
  }
  ::tzset();
}

}  // namespace
}  // namespace qk::platform
