#include "base/utf8.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

namespace qk {

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const Rune bad{kReplacementChar, 1};
  size_t n;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // valid range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  if (b(1) < lo || b(1) > hi) return bad;
  r = (r << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return bad;
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.value == kReplacementChar && r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.value == kReplacementChar && r.width == 1) {
      AppendUTF8(out, kReplacementChar);
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

namespace {

#ifdef _WIN32
// Windows' C library maps only ASCII case; the system's invariant locale has
// the Unicode tables. A rune whose mapping changes its UTF-16 length stays.
char32_t mapRune(char32_t r, DWORD how) {
  wchar_t in[2], out[2];
  int n = 1;
  if (r < 0x10000) {
    in[0] = static_cast<wchar_t>(r);
  } else {
    in[0] = static_cast<wchar_t>(0xD800 + ((r - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((r - 0x10000) & 0x3FF));
    n = 2;
  }
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, how, in, n, out, 2, nullptr, nullptr, 0) != n) return r;
  if (n == 1) return out[0];
  return 0x10000 + ((char32_t(out[0]) - 0xD800) << 10) + (char32_t(out[1]) - 0xDC00);
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  // Unicode's simple mappings onto Latin letters from letter-like signs,
  // which the system's tables (Wine's, at least) leave out.
  switch (r) {
    case 0x0130:
      return U'i';  // capital I with dot above
    case 0x212A:
      return U'k';  // Kelvin sign
    case 0x212B:
      return U'\u00E5';  // Angstrom sign
    default:
      return mapRune(r, LCMAP_LOWERCASE);
  }
}

char32_t upperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 32 : r;
  // Likewise for the letters that have a second lowercase form.
  switch (r) {
    case 0x017F:
      return U'S';  // long s
    case 0x03C2:
      return U'\u03A3';  // final sigma
    default:
      return mapRune(r, LCMAP_UPPERCASE);
  }
}
#else
// The C.UTF-8 locale carries the Unicode case tables; made once, never freed.
locale_t caseTables() {
  static const locale_t kUtf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return kUtf8;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  locale_t utf8 = caseTables();
  return utf8 ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), utf8)) : r;
}

char32_t upperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 32 : r;
  locale_t utf8 = caseTables();
  return utf8 ? static_cast<char32_t>(::towupper_l(static_cast<wint_t>(r), utf8)) : r;
}
#endif

bool broken(const Rune& r) { return r.value == kReplacementChar && r.width == 1; }

}  // namespace

std::string ToLowerSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (broken(r)) {
      out.push_back(s.front());
    } else {
      AppendUTF8(out, lowerRune(r.value));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

bool EqualFoldSimple(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const Rune ra = DecodeRune(a), rb = DecodeRune(b);
    if (broken(ra) || broken(rb)) {
      // A broken byte only matches the same broken byte.
      if (!broken(ra) || !broken(rb) || a.front() != b.front()) return false;
    } else if (ra.value != rb.value && lowerRune(upperRune(ra.value)) != lowerRune(upperRune(rb.value))) {
      // Lowering the upper case finds one member of each case orbit (k, K
      // and the Kelvin sign; σ, ς and Σ).
      return false;
    }
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  return a.empty() && b.empty();
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  for (Rune r; !s.empty() && IsSpace((r = DecodeRune(s)).value);) s.remove_prefix(r.width);
  while (!s.empty()) {
    // The last rune starts at the last byte that is not a continuation byte.
    size_t k = 1;
    while (k < s.size() && k < 4 && (static_cast<unsigned char>(s[s.size() - k]) & 0xC0) == 0x80) ++k;
    Rune r = DecodeRune(s.substr(s.size() - k));
    if (r.width != k || !IsSpace(r.value)) break;
    s.remove_suffix(k);
  }
  return s;
}

}  // namespace qk
