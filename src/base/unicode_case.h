// Unicode simple case mapping for comparing and lowering names (serials, host
// names) independently of the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace qk {

// s with every character mapped to its simple lower case; bytes that are not
// valid UTF-8 are kept as they are.
std::string ToLowerUnicode(std::string_view s);

// Whether a and b are equal ignoring case: character by character, under
// simple case folding (so "K", "k" and the Kelvin sign are all equal).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace qk
