/*
 * Streams data into an OpenSSL SHA-256 context owned through Impl. Sum finalises the context and
 * then reinitialises it, so one object can hash many messages in turn.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/hex.h"

namespace qk {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Impl() {
    // Without a context no later call could work, so a failed allocation stops the program.
    if (!ctx) std::abort();  // out of memory
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { Reset(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Reset() { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }

void Sha256::Update(std::span<const uint8_t> data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::array<uint8_t, 32> Sha256::Sum() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // Finalising leaves the context unable to take more data, so Reset starts a fresh digest before
  // returning.
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  Reset();
  return out;
}

std::string Sha256::HexSum() { return Hex(Sum()); }

std::array<uint8_t, 32> Sha256Of(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Sum();
}

std::string Sha256Hex(std::string_view data) { return Hex(Sha256Of(data)); }

}  // namespace qk
