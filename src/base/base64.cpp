/*
 * Encodes each three bytes as one 24-bit group cut into four 6-bit alphabet indices, padding a
 * short last group with '='. Decoding looks each character up in kValues and rebuilds the groups,
 * accepting padding only at the end.
 */
#include "base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace qk {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time: each alphabet character maps to its index, and every other byte, '='
// included, maps to -1.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}();

}  // namespace

std::string Base64(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three: 4 bytes give 4 * 2 = 8.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      // Missing bytes are zero, so the data bits sit at the top of the group.
      group = (group << 8) | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      // n bytes fill n + 1 characters and the rest are padding; e.g. one byte gives two characters
      // and "==".
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // '=' is padding only in the last group and only at its third or fourth place; anywhere else
    // it fails the table lookup, which maps it to -1.
    const bool last = i + 4 == text.size();
    size_t pad = 0;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++pad;
        // Shifting keeps the earlier characters' bits in place, as if the padding were a zero
        // digit.
        group <<= 6;
        continue;
      }
      const int8_t v = kValues[static_cast<uint8_t>(c)];
      if (v < 0 || pad > 0) return std::nullopt;  // a digit after "=" is no padding
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    // Each '=' removes one byte: two of them leave one byte, one leaves two.
    for (size_t k = 0; k < 3 - pad; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xff);
  }
  return out;
}

}  // namespace qk
