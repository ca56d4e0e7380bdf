/*
 * Gives a time the local zone's UTC offset, re-reading TZ on each call; when localtime_r fails the
 * offset is left as it was.
 */
#include "platform/local_time.h"

#include <time.h>

namespace qk::platform {

namespace {

Time withLocalOffset(Time t) {
  time_t secs = static_cast<time_t>(t.seconds.time_since_epoch().count());
  struct tm tm {};
  ::tzset();
  if (::localtime_r(&secs, &tm) != nullptr) t.offset = std::chrono::seconds(tm.tm_gmtoff);
  return t;
}

}  // namespace

Time LocalNow() { return withLocalOffset(Now()); }

Time LocalTimeOf(SysTime t) { return withLocalOffset(Time::FromSys(t)); }

}  // namespace qk::platform
