// RFC 3339 times: parsed strictly, written in UTC with at most nine fraction
// digits and trailing zeros dropped.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qk {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant (whole seconds since the epoch and a fraction, so that years 0000
// to 9999 fit) and the zone offset it was written in.
struct Time {
  std::chrono::sys_seconds seconds{};
  uint32_t nanos = 0;
  std::chrono::seconds offset{0};

  static Time FromSys(SysTime t);
  friend bool operator==(const Time&, const Time&) = default;
  // Instants compare regardless of their offsets.
  friend bool Before(const Time& a, const Time& b) {
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos < b.nanos);
  }
  friend bool SameInstant(const Time& a, const Time& b) { return a.seconds == b.seconds && a.nanos == b.nanos; }
};

// YYYY-MM-DDTHH:MM:SS, an optional fraction of any length, then Z or ±hh:mm.
// A time without a zone is refused.
Result<Time> ParseRFC3339(std::string_view text);

// "2024-05-01T10:00:00.5Z"
std::string FormatRFC3339(SysTime t);
// With the time's own offset ("+02:00"; "Z" when the offset is zero).
std::string FormatRFC3339(const Time& t);

// A time as a record printout shows it: "2024-05-01 10:00:00.5 +0000 UTC".
std::string TimeText(const Time& t);

// The current time in UTC.
Time Now();

// The civil date and time of t in its own offset.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};
Civil ToCivil(const Time& t);

}  // namespace qk
