/*
 * Lowers text and compares it ignoring case, rune by rune. ASCII is handled arithmetically and
 * other runes through the C.UTF-8 locale's tables. A rune that DecodeRune reads as U+FFFD with
 * width 1 is a broken byte and is kept or compared as a raw byte. If the locale cannot be made,
 * non-ASCII runes map to themselves.
 */
#include "base/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace qk {
namespace {

// C.UTF-8 carries the full Unicode case tables and, unlike the process's own
// locale, is the same on every machine.
locale_t CaseLocale() {
  // Made once on first use; newlocale yields a null locale when C.UTF-8 is missing, which Lower
  // and Upper test for.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = CaseLocale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  locale_t loc = CaseLocale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

// One representative of the character's case orbit.
char32_t Fold(char32_t r) { return Lower(Upper(r)); }

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // A real encoded U+FFFD has width 3 and is lowered and re-encoded like any rune.
    if (r.value == kReplacementChar && r.width == 1) {
      out += s.front();
    } else {
      AppendUTF8(out, Lower(r.value));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Rune ra = DecodeRune(a), rb = DecodeRune(b);
    bool invalidA = ra.value == kReplacementChar && ra.width == 1;
    bool invalidB = rb.value == kReplacementChar && rb.width == 1;
    if (invalidA || invalidB) {
      if (!(invalidA && invalidB && a.front() == b.front())) return false;
    } else if (ra.value != rb.value && Fold(ra.value) != Fold(rb.value)) {
      return false;
    }
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  // Text left on one side only means the strings differ in length.
  return a.empty() && b.empty();
}

}  // namespace qk
