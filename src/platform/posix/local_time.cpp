#include "platform/local_time.h"

#include <time.h>

namespace qk::platform {

Time LocalNow() {
  Time now = Now();
  time_t secs = static_cast<time_t>(now.seconds.time_since_epoch().count());
  struct tm tm {};
  ::tzset();
  if (::localtime_r(&secs, &tm) != nullptr) now.offset = std::chrono::seconds(tm.tm_gmtoff);
  return now;
}

}  // namespace qk::platform
