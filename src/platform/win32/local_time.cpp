#include "platform/local_time.h"

#include <time.h>

namespace qk::platform {

namespace {

Time withLocalOffset(Time t) {
  __time64_t secs = static_cast<__time64_t>(t.seconds.time_since_epoch().count());
  struct tm tm {};
  ::_tzset();
  // The C runtime's tm has no offset field: the local wall clock read back as
  // if it were UTC, minus the instant, is the offset.
  if (::_localtime64_s(&tm, &secs) == 0) {
    __time64_t wall = ::_mkgmtime64(&tm);
    if (wall != -1) t.offset = std::chrono::seconds(wall - secs);
  }
  return t;
}

}  // namespace

Time LocalNow() { return withLocalOffset(Now()); }

Time LocalTimeOf(SysTime t) { return withLocalOffset(Time::FromSys(t)); }

}  // namespace qk::platform
