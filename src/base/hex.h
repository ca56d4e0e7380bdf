// Lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qk {

std::string Hex(std::span<const uint8_t> bytes);
inline std::string Hex(std::string_view bytes) {
  return Hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// Accepts upper and lower case; nullopt for odd length or a non-hex digit.
std::optional<std::vector<uint8_t>> Unhex(std::string_view text);

}  // namespace qk
