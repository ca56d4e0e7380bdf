#include "platform/local_date.h"

#include <time.h>

namespace qk::platform {

LocalDate LocalDateOf(SysTime t) {
  using namespace std::chrono;
  time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm tm {};
  // localtime_r reads TZ on first use and whenever tzset is called; calling it
  // here picks up a changed zone. glibc makes both thread-safe.
  ::tzset();
  if (::localtime_r(&secs, &tm) == nullptr) {
    // Out of the range the system converts: fall back to the UTC date.
    auto days = floor<std::chrono::days>(t);
    year_month_day ymd{days};
    return LocalDate{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day())};
  }
  return LocalDate{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

}  // namespace qk::platform
