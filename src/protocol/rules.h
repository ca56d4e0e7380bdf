// Identifier rules. Identifiers that pass them need no escaping in a URL path,
// so they go into request paths as they are.
#pragma once

#include <string_view>

namespace qk::protocol {

// An asset identifier: 1 to 128 of letters, digits, ".", "_", "~", "-".
bool ValidID(std::string_view id);
// A resource identifier: 1 to 16 lower-case letters or digits.
bool ValidRID(std::string_view rid);
// A SHA-256 as exactly 64 lower-case hex digits.
bool ValidSHA(std::string_view sha);

}  // namespace qk::protocol
