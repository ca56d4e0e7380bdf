#include "session/keep_window.h"

#include <chrono>

#include <fmt/format.h>

#include "base/quote.h"

namespace qk::session {
namespace {

using namespace std::chrono;

// YYYY-MM-DD naming a real calendar day.
bool isDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int v[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lens[3] = {4, 2, 2};
  for (int f = 0; f < 3; ++f) {
    for (size_t i = starts[f]; i < starts[f] + lens[f]; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v[f] = v[f] * 10 + (s[i] - '0');
    }
  }
  return year_month_day(year(v[0]), month(static_cast<unsigned>(v[1])), day(static_cast<unsigned>(v[2]))).ok();
}

}  // namespace

std::string KeepCutoff(platform::LocalDate today, const store::Device& device) {
  if (!device.keepSince.empty()) return device.keepSince;
  if (device.keepMonths <= 0) return "";
  // Months counted from year 0, so stepping back carries into earlier years.
  int64_t months = static_cast<int64_t>(today.year) * 12 + (today.month - 1) - device.keepMonths;
  int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
  unsigned m = static_cast<unsigned>(months - y * 12) + 1;
  year_month_day_last last{year(static_cast<int>(y)) / month(m) / std::chrono::last};
  unsigned d = std::min(today.day, static_cast<unsigned>(last.day()));
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
}

std::string KeepCutoff(SysTime now, const store::Device& device) {
  // Only a window of months depends on the day; the zone is not asked for more.
  if (!device.keepSince.empty() || device.keepMonths <= 0) return KeepCutoff(platform::LocalDate{}, device);
  return KeepCutoff(platform::LocalDateOf(now), device);
}

bool KeptOnPhone(std::string_view created, std::string_view cutoff) {
  if (cutoff.empty()) return false;
  std::string_view date = created.substr(0, 10);
  if (!isDate(date)) return true;  // no readable date: it stays on the phone
  return date >= cutoff;
}

Result<void> CheckDate(std::string_view date) {
  if (!isDate(date)) return Fail(Errorf("{} is not a date of the form YYYY-MM-DD", Quote(date)));
  return {};
}

}  // namespace qk::session
