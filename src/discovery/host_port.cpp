/*
 * Parses host:port text and gives IP addresses one canonical text. SplitHostPort splits at the
 * last colon and returns views into the caller's string, so that string must outlive the result.
 * CanonicalIp tries strict dotted decimal first, then the system's IPv6 parser. It prints IPv6
 * with its own compressor, so equal addresses give equal text.
 */
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "discovery/internal/host_port.h"
#include "platform/socket_api.h"

namespace qk::discovery {

Result<SplitAddr> SplitHostPort(std::string_view a) {
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port", a));
  SplitAddr out;
  size_t j = 0, k = 0;
  // In the bracketed form the ']' must sit right before the last colon: "[::1]:80" splits into
  // "::1" and "80", while "[::1]x:80" fails with a missing port.
  if (!a.empty() && a.front() == '[') {
    auto end = a.find(']');
    if (end == std::string_view::npos) return Fail(Errorf("address {}: missing ']'", a));
    if (end + 1 == a.size()) return Fail(Errorf("address {}: missing port", a));
    if (end + 1 != colon) {
      if (a[end + 1] == ':') return Fail(Errorf("address {}: too many colons", a));
      return Fail(Errorf("address {}: missing port", a));
    }
    out.host = a.substr(1, end - 1);
    // j and k skip past the opening and closing brackets, so the scans below find only extra ones;
    // without brackets both are 0 and any bracket fails.
    j = 1;
    k = end + 1;
  } else {
    out.host = a.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) return Fail(Errorf("address {}: too many colons", a));
  }
  if (a.substr(j).find('[') != std::string_view::npos) return Fail(Errorf("address {}: unexpected '['", a));
  if (a.substr(k).find(']') != std::string_view::npos) return Fail(Errorf("address {}: unexpected ']'", a));
  out.port = a.substr(colon + 1);
  return out;
}

std::optional<int64_t> ParseDecimal(std::string_view t) {
  bool neg = false;
  // The sign is stripped first because from_chars refuses a leading '+', so "+80" gives 80; only
  // the magnitude is parsed, so the most negative int64 overflows and gives nullopt.
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return neg ? -v : v;
}

std::string Ipv4Text(const std::array<uint8_t, 4>& b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

namespace {

// Dotted decimal: four numbers 0-255 without leading zeros.
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view t) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (t.empty() || t.front() != '.') return std::nullopt;
      t.remove_prefix(1);
    }
    size_t n = 0;
    while (n < t.size() && n < 4 && t[n] >= '0' && t[n] <= '9') ++n;
    if (n == 0 || n > 3 || (n > 1 && t[0] == '0')) return std::nullopt;
    int v = 0;
    for (size_t c = 0; c < n; ++c) v = v * 10 + (t[c] - '0');
    if (v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    t.remove_prefix(n);
  }
  if (!t.empty()) return std::nullopt;
  return out;
}

std::string ipv6Text(const uint8_t* b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero groups, the first when runs tie.
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // A run shorter than two groups is never chosen, so a lone zero group prints as "0".
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the check below then adds no ':' after "::" because out already
      // ends with one, giving e.g. "2001:db8::1".
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> CanonicalIp(std::string_view t) {
  if (auto v4 = parseIPv4(t)) return Ipv4Text(*v4);
  // A zone such as "%eth0" is refused before inet_pton, and the length cap bounds the copy made
  // for its NUL-terminated input.
  if (t.find(':') == std::string_view::npos || t.find('%') != std::string_view::npos || t.size() > 64) {
    return std::nullopt;
  }
  std::string s(t);
  uint8_t b[16];
  if (::inet_pton(AF_INET6, s.c_str(), b) != 1) return std::nullopt;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) return Ipv4Text({b[12], b[13], b[14], b[15]});
  return ipv6Text(b);
}

}  // namespace qk::discovery
