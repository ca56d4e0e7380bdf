// Splitting "host:port" the usual way, and IP address texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qk::discovery {

struct SplitAddr {
  std::string_view host{};  // without brackets
  std::string_view port{};  // may be empty ("host:")
};

// "host:port" or "[host]:port" at the last ":"; a host without brackets may
// hold no ":", "[" or "]". Fails with a description of what is wrong.
Result<SplitAddr> SplitHostPort(std::string_view address);

// A decimal integer with an optional sign, like "+80" or "0080"; nullopt when
// it is not one or does not fit.
std::optional<int64_t> ParseDecimal(std::string_view text);

// The canonical text of an IP address: dotted decimal without leading zeros
// for IPv4, and IPv6 in its shortest form (lower case, the longest run of zero
// groups as "::"), an IPv4 address in IPv6 form given as plain IPv4. nullopt
// when the text is no IP address (an IPv6 zone included).
std::optional<std::string> CanonicalIp(std::string_view text);

// Dotted decimal of 4 bytes, in order.
std::string Ipv4Text(const std::array<uint8_t, 4>& bytes);

}  // namespace qk::discovery
