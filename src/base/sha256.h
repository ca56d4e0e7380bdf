// SHA-256 over streamed data (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qk {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data) { Update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())); }
  // The digest; the object starts over afterwards.
  std::array<uint8_t, 32> Sum();
  // The digest as 64 lower-case hexadecimal digits; starts over afterwards.
  std::string HexSum();
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::array<uint8_t, 32> Sha256Of(std::string_view data);
std::string Sha256Hex(std::string_view data);

}  // namespace qk
