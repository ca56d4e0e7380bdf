// Addresses that the user types: "192.168.1.20", "192.168.1.20:41820",
// "https://phone.local/", "[fe80::1]:9000".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qk::discovery {

inline const Error ErrAddress = NewError("type an address like 192.168.1.20 or 192.168.1.20:41820");

struct HostPort {
  std::string host{};  // an IP address in canonical text, or the host name as typed
  int port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// The host and port of a typed address; kDefaultPort when it names none. Any
// text that breaks the grammar gives ErrAddress.
Result<HostPort> ParseAddress(std::string_view text);

}  // namespace qk::discovery
