/*
 * Turns a string into a double-quoted literal by decoding it one UTF-8 rune at a time. Printable
 * runes keep their original bytes, controls get letter escapes, and other runes get hex escapes
 * sized to the code point. IsPrint binary-searches a sorted table of inclusive ranges.
 */
#include "base/quote.h"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

#include "base/utf8.h"

namespace qk {
namespace {

struct Range {
  char32_t lo, hi;
};
constexpr Range kPrintable[] = {
#include "base/print_table.inc"
};

}  // namespace

bool IsPrint(char32_t r) {
  // upper_bound finds the first range starting above r, so the range just before it is the only
  // one that can contain r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // Width 1 with the replacement value marks a byte that did not decode. A correctly encoded
    // U+FFFD takes three bytes and so is not escaped here.
    if (r.width == 1 && r.value == kReplacementChar) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrint(c)) {
      out.append(s.substr(0, r.width));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
          } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
          }
      }
    }
    s.remove_prefix(r.width);
  }
  out += '"';
  return out;
}

}  // namespace qk
