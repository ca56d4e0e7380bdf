/*
 * Converts between RFC 3339 text and Time, which holds a UTC instant in whole seconds plus
 * nanoseconds, and the offset it was written in. Parsing checks the fixed-width date and time by
 * position, reads an optional fraction and a required zone, then subtracts the offset to get the
 * instant. Formatting adds the offset back through ToCivil to recover local civil fields. TimeText
 * and FormatRFC3339 share ToCivil and fraction, and differ only in layout and in how they spell
 * the zone.
 */
#include "base/rfc3339.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace qk {
namespace {

using namespace std::chrono;

// Reads exactly n decimal digits at pos into out. It fails when the text is too short or a byte is
// not a digit.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Formats nine digits, then trims trailing zeros: 500000000 becomes ".5", 1500 becomes ".0000015",
// and zero gives no dot at all.
std::string fraction(uint32_t nanos) {
  if (nanos == 0) return "";
  std::string f = fmt::format(".{:09d}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("cannot read {} as an RFC 3339 time: {}", Quote(s), why));
  };
  int year, month, day, hour, minute, second;
  // Once the year reads and the length is at least 19, every fixed index checked after it lies
  // within the text.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad("not of the form YYYY-MM-DDTHH:MM:SS");
  }
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return bad("date out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time of day out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // The first fraction digit is worth 100000000 ns. scale reaches zero after nine digits, so
    // later digits add nothing: ".1234567891" gives 123456789.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("empty fraction of a second");
  }
  seconds offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return bad("zone not of the form ±hh:mm");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = hours(oh) + minutes(om);
    // The offset counts east of UTC, so "+02:00" gives 7200 s, and 10:00+02:00 becomes 08:00 UTC
    // when it is subtracted below.
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad("no zone");
  }
  if (pos != s.size()) return bad("extra text after the time");
  sys_seconds local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
  return Time{local - offset, static_cast<uint32_t>(nanos), offset};
}

Civil ToCivil(const Time& t) {
  sys_seconds local = t.seconds + t.offset;
  auto days = floor<std::chrono::days>(local);
  year_month_day ymd{days};
  hh_mm_ss<seconds> tod{local - days};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(tod.hours().count()),
               static_cast<unsigned>(tod.minutes().count()),
               static_cast<unsigned>(tod.seconds().count()),
               t.nanos};
}

std::string FormatRFC3339(const Time& t) {
  Civil c = ToCivil(t);
  std::string zone = "Z";
  if (t.offset != seconds(0)) {
    auto off = t.offset.count();
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    // off / 60 % 60 keeps only the minutes: 19800 s gives 05 hours and 30 minutes.
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, fraction(c.nanos), zone);
}

Time Time::FromSys(SysTime t) {
  auto secs = floor<std::chrono::seconds>(t);
  return Time{secs, static_cast<uint32_t>((t - secs).count()), std::chrono::seconds(0)};
}

std::string FormatRFC3339(SysTime t) { return FormatRFC3339(Time::FromSys(t)); }

std::string TimeText(const Time& t) {
  Civil c = ToCivil(t);
  auto off = t.offset.count();
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::string digits = fmt::format("{}{:02d}{:02d}", sign, off / 3600, off / 60 % 60);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, fraction(c.nanos), digits, t.offset == seconds(0) ? "UTC" : digits);
}

Time Now() { return Time::FromSys(time_point_cast<nanoseconds>(system_clock::now())); }

}  // namespace qk
