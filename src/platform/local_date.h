// The calendar date of an instant in the laptop's own time zone.
#pragma once

#include "base/rfc3339.h"

namespace qk::platform {

struct LocalDate {
  int year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  friend bool operator==(const LocalDate&, const LocalDate&) = default;
};

// The date of t in the system's local time zone (the TZ variable, else the
// system's zone setting).
LocalDate LocalDateOf(SysTime t);

}  // namespace qk::platform
