/*
 * Hashes the DER bytes with one-shot SHA-256 into a 32-byte buffer and hex-encodes it.
 */
#include "pairing/fingerprint.h"

#include <openssl/sha.h>

#include "base/hex.h"

namespace qk::pairing {

std::string Fingerprint(std::span<const uint8_t> der) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  return Hex(std::span<const uint8_t>(digest));
}

}  // namespace qk::pairing
