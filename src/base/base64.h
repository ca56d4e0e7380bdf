// Standard Base64 with padding (RFC 4648, section 4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qk {

std::string Base64(std::string_view bytes);
// Strict: whole groups of four, "=" only at the end, no white space; nullopt
// for anything else.
std::optional<std::string> Unbase64(std::string_view text);

}  // namespace qk
