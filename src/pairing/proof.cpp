/*
 * Derives the pairing key from the normalised code with PBKDF2 and builds both proofs as hex HMACs
 * under that key. Key must run first; LaptopProof and PhoneProof each assemble a message and pass
 * it to mac, and ProofsEqual compares a received proof with a locally computed one. A crypto
 * library failure aborts the process instead of returning an error.
 */
#include "pairing/proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "base/hex.h"

namespace qk::pairing {

constexpr int kKeyRounds = 100'000;

PairingKey Key(std::string_view code, std::string_view fingerprint) {
  std::string salt;
  // The salt is the request label followed directly by the fingerprint, with no separator: 14 + 64
  // = 78 bytes for a hex fingerprint.
  salt.reserve(kRequestLabel.size() + fingerprint.size());
  salt.append(kRequestLabel).append(fingerprint);
  PairingKey key{};
  if (PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), reinterpret_cast<const uint8_t*>(salt.data()),
                        static_cast<int>(salt.size()), kKeyRounds, EVP_sha256(), static_cast<int>(key.size()),
                        key.data()) != 1) {
    // Cannot fail for these inputs; a crypto library that says otherwise is
    // broken, and pairing on a broken key would be worse than stopping.
    std::fputs("quaylark: PBKDF2 failed\n", stderr);
    std::abort();
  }
  return key;
}

std::string mac(std::span<const uint8_t> key, std::string_view message) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(message.data()),
            message.size(), out, &len)) {
    std::fputs("quaylark: HMAC failed\n", stderr);
    std::abort();
  }
  return Hex(std::span<const uint8_t>(out, len));
}

std::string LaptopProof(const PairingKey& key, std::string_view fingerprint, std::string_view laptopId) {
  std::string msg;
  // The "|" keeps fingerprint and laptop id apart; the request label is the same one that salts
  // the key.
  msg.append(kRequestLabel).append(fingerprint).append("|").append(laptopId);
  return mac(key, msg);
}

std::string PhoneProof(const PairingKey& key, std::string_view fingerprint, std::string_view laptopId,
                       std::string_view token) {
  std::string msg;
  msg.append(kAnswerLabel).append(fingerprint).append("|").append(laptopId).append("|").append(token);
  return mac(key, msg);
}

bool ProofsEqual(std::string_view expected, std::string_view got) {
  // Sizes are compared first because CRYPTO_memcmp looks at only expected.size() bytes and cannot
  // see that got is longer or shorter.
  return expected.size() == got.size() && CRYPTO_memcmp(expected.data(), got.data(), expected.size()) == 0;
}

}  // namespace qk::pairing
