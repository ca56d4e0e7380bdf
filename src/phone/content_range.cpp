/*
 * Turns the Content-Range header of a 206 answer into the first byte sent and the file's size.
 * parseContentRange needs the exact "bytes " prefix, then splits the rest at the first slash and
 * at the first dash before it, and reads each number with parseInt. parseInt takes an optional
 * sign and then only digits, and refuses values that overflow int64_t. The text between the dash
 * and the slash (the last byte) is never parsed.
 */
#include "phone/content_range.h"

#include <limits>
#include <optional>

#include "base/quote.h"

namespace qk::phone {
namespace {

// A decimal 64-bit integer: an optional sign, then digits and nothing else.
std::optional<int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits too.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Refuses before v * 10 - d could fall below the minimum. For example, "9223372036854775808"
    // ends exactly at the minimum and is only refused below, when it has to be negated.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  if (v == kMin) return std::nullopt;
  return -v;
}

}  // namespace

Result<ContentRange> parseContentRange(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit)) return Fail(Errorf("no bytes unit in {}", Quote(text)));
  std::string_view rest = text.substr(kUnit.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Fail(Errorf("no size in {}", Quote(text)));
  std::string_view span = rest.substr(0, slash), size = rest.substr(slash + 1);
  size_t dash = span.find('-');
  if (dash == std::string_view::npos) return Fail(Errorf("no span in {}", Quote(text)));
  auto first = parseInt(span.substr(0, dash));
  // A leading sign is accepted, so "-5" parses here and is refused only by the < 0 check.
  if (!first || *first < 0) return Fail(Errorf("bad start in {}", Quote(text)));
  // "*" must be the whole size text; "**" goes to parseInt and fails.
  if (size == "*") return ContentRange{*first, -1};
  auto total = parseInt(size);
  // A size equal to first passes this check, even though no byte could be sent at that offset.
  if (!total || *total < *first) return Fail(Errorf("bad size in {}", Quote(text)));
  return ContentRange{*first, *total};
}

}  // namespace qk::phone
