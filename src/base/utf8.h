// UTF-8 decoding that never fails: invalid bytes read as U+FFFD, one at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qk {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value;  // kReplacementChar for an invalid byte
  size_t width;    // bytes consumed; 1 for an invalid byte, 0 at the end
};

// Decodes the first rune of s. Overlong forms, surrogates and values above
// U+10FFFF are invalid.
Rune DecodeRune(std::string_view s);

bool ValidUTF8(std::string_view s);

// s with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

void AppendUTF8(std::string& out, char32_t r);

// s with Unicode simple lower-casing applied rune by rune ("É" to "é",
// "İ" to "i"); invalid bytes are kept as they are.
std::string ToLowerSimple(std::string_view s);

// Whether a and b are equal ignoring case, rune by rune under Unicode simple
// case folding ("K", "k" and the Kelvin sign are all equal); a broken byte
// only equals the same broken byte.
bool EqualFoldSimple(std::string_view a, std::string_view b);

// Whether r is white space as Unicode counts it (a no-break or ideographic
// space too, which pasted text often carries).
bool IsSpace(char32_t r);

// s without the Unicode white space at both ends; an invalid byte ends the trim.
std::string_view TrimSpace(std::string_view s);

}  // namespace qk
