// The pairing code the phone shows and the user types: 8 characters of
// Crockford's base-32 alphabet once separators and look-alikes are cleaned up.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace qk::pairing {

inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

inline const Error ErrCode = NewError("a pairing code is 8 letters and digits");

// Upper-cases, drops tabs, spaces and "-", reads I and L as 1 and O as 0, and
// refuses anything else outside the alphabet; the result must be 8 characters.
Result<std::string> NormalizeCode(std::string_view code);

}  // namespace qk::pairing
