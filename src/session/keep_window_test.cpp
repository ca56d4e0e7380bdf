/*
 * Tests the keep window: KeepCutoff turns a local date, or an instant read in the TZ zone, plus a
 * device's keepMonths or keepSince into a cutoff date text. KeptOnPhone decides whether an asset's
 * creation text falls on or after that cutoff. The cases show that a month step that overshoots
 * clamps to the last day of the shorter month, that keepSince wins over any months, and that zero
 * or negative months give an empty cutoff.
 */
#include "session/keep_window.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qk::session {
namespace {

using namespace std::chrono;
using platform::LocalDate;

// Sets the TZ variable that the local date follows; nullptr removes it.
void setTz(const char* value) {
#ifdef _WIN32
  ::_putenv_s("TZ", value ? value : "");
#else
  // setenv with overwrite 1 replaces any current TZ, and unsetenv drops it so the local zone goes
  // back to the system default.
  if (value)
    ::setenv("TZ", value, 1);
  else
    ::unsetenv("TZ");
#endif
}

// An empty since leaves the months to decide the cutoff.
store::Device keep(int months, std::string since = "") {
  store::Device d;
  d.keepMonths = months;
  d.keepSince = std::move(since);
  return d;
}

TEST(KeepWindow, Cutoff) {
  struct Case {
    LocalDate today;
    store::Device device;
    std::string want;
  };
  // Worked clamps: 2025-03-31 less one month is 31 February, which becomes 28 February, or 29 in
  // the leap year 2024; 2025-03-30 less 13 months is 2024-02-30, which becomes 2024-02-29.
  const Case cases[] = {
      {{2025, 3, 31}, keep(1), "2025-02-28"},
      {{2024, 3, 31}, keep(1), "2024-02-29"},
      {{2025, 1, 15}, keep(3), "2024-10-15"},
      {{2024, 2, 29}, keep(12), "2023-02-28"},
      {{2025, 3, 31}, keep(0), ""},
      {{2025, 3, 31}, keep(-2), ""},
      {{2025, 3, 31}, keep(5, "2023-07-01"), "2023-07-01"},  // keep since wins, whatever the months
      {{2025, 3, 31}, keep(0, "2023-07-01"), "2023-07-01"},
      {{2025, 5, 31}, keep(1), "2025-04-30"},
      {{2025, 1, 31}, keep(1), "2024-12-31"},
      {{2025, 1, 31}, keep(25), "2022-12-31"},
      {{2025, 12, 1}, keep(11), "2025-01-01"},
      {{2025, 3, 30}, keep(13), "2024-02-29"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeepCutoff(c.today, c.device), c.want)
        << c.today.year << "-" << c.today.month << "-" << c.today.day << " months " << c.device.keepMonths;
  }
}

TEST(KeepWindow, CutoffTakesTheDateInTheLocalZone) {
  // The getenv pointer may not outlive a setenv, so its text is copied before TZ changes.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // 2025-03-31T02:00:00Z is still 30 March five hours west of UTC.
  SysTime now = sys_days(2025y / 3 / 31) + hours(2);
  setTz("UTC");
  EXPECT_EQ(KeepCutoff(now, keep(1)), "2025-02-28");
  setTz("EST+5");
  EXPECT_EQ(KeepCutoff(now, keep(1)), "2025-02-28");
  // Two months back from 30 March is 30 January, while the UTC date 31 March would give 31
  // January, so only this case tells the zones apart.
  EXPECT_EQ(KeepCutoff(now, keep(2)), "2025-01-30");
  EXPECT_EQ(KeepCutoff(now, keep(0, "2020-01-01")), "2020-01-01");
  EXPECT_EQ(KeepCutoff(now, keep(0)), "");
  // A TZ that was unset before is removed again rather than set to an empty value.
  setTz(old ? saved.c_str() : nullptr);
}

TEST(KeepWindow, KeptOnPhone) {
  struct Case {
    std::string created, cutoff;
    bool want;
  };
  // The creation text is judged by the date in its own offset: 23:30-05:00 on 27 February is the
  // phone's 27th although it is already the 28th in UTC. Texts that do not parse, such as an
  // unpadded day, month 13 or slashes, keep the asset, while an empty cutoff keeps nothing.
  const Case cases[] = {
      {"2025-02-28T10:00:00Z", "2025-02-28", true},
      {"2025-02-27T23:59:59Z", "2025-02-28", false},
      {"2025-03-01T00:00:00Z", "2025-02-28", true},
      {"2025-02-27T23:30:00-05:00", "2025-02-28", false},  // the phone's own day, not the laptop's
      {"2025-02-28", "2025-02-28", true},
      {"", "2025-02-28", true},  // unreadable: stays
      {"yesterday", "2025-02-28", true},
      {"2025-02-3", "2025-02-28", true},
      {"2025-13-01T00:00:00Z", "2025-02-28", true},
      {"2025/02/01T00:00:00Z", "2025-02-28", true},
      {"2025-02-01T00:00:00Z", "", false},  // no window
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KeptOnPhone(c.created, c.cutoff), c.want) << c.created << " " << c.cutoff;
}

}  // namespace
}  // namespace qk::session
