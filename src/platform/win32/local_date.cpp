#include "platform/local_date.h"

#include <time.h>

namespace qk::platform {

LocalDate LocalDateOf(SysTime t) {
  using namespace std::chrono;
  __time64_t secs = static_cast<__time64_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm tm {};
  // The C runtime reads TZ (else the system's zone) when _tzset runs.
  ::_tzset();
  if (::_localtime64_s(&tm, &secs) != 0) {
    // Out of the range the system converts (before 1970): the UTC date.
    year_month_day ymd{floor<days>(t)};
    return LocalDate{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day())};
  }
  return LocalDate{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

}  // namespace qk::platform
