// The keep window of a paired phone: its recent items stay on the phone even
// when they are safe on the laptop. Dates are YYYY-MM-DD texts, compared as
// text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/rfc3339.h"
#include "platform/local_date.h"
#include "store/records.h"

namespace qk::session {

// The window's cut-off date for a phone on the given day, or the empty text
// when it has no window: keepSince as stored when set; else, for keepMonths
// above 0, the same day keepMonths months earlier, or that month's last day
// when it is shorter.
std::string KeepCutoff(platform::LocalDate today, const store::Device& device);
// The same for an instant, taking its date in the laptop's local time zone.
std::string KeepCutoff(SysTime now, const store::Device& device);

// Whether an asset created at created (the phone's own RFC 3339 text, read in
// the phone's offset) lies inside the window ending at cutoff. Without a
// window nothing is held back; an asset without a readable date is.
bool KeptOnPhone(std::string_view created, std::string_view cutoff);

// Whether date is a real calendar day written YYYY-MM-DD; the failure says why not.
Result<void> CheckDate(std::string_view date);

}  // namespace qk::session
