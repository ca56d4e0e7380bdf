/*
 * Checks Key, LaptopProof, PhoneProof and mac against fixed hex vectors. It also shows that
 * changing any one input changes the key or the proof, and that ProofsEqual accepts only
 * byte-identical strings of equal length.
 */
#include "pairing/proof.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace qk::pairing {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Vectors computed independently (Python's hashlib and hmac) with the phone's
// labels; a change of label, salt or message layout breaks them.
TEST(PairingProof, FixedVectors) {
  PairingKey key = Key("7K3MXQ9P", kFp);
  EXPECT_EQ(Hex(key), "d84b078c07a4ef774066af8c942f3e4bbec9241c571806124d69e328016d7570");
  EXPECT_EQ(LaptopProof(key, kFp, "laptop-1"), "75a0fedf1713a26694dbf6ec2b996f610b06431ed3c238808e1296233d3240a3");
  EXPECT_EQ(PhoneProof(key, kFp, "laptop-1", "tok-xyz"),
            "59ecfcbf9bf806d1137b600b6182d0c8eea84c1b5ae5222fd9c52de8f132f32e");
  // HMAC-SHA-256 itself (RFC 4231, case 2).
  EXPECT_EQ(mac(bytes("Jefe"), "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(PairingProof, EachInputChangesTheProof) {
  PairingKey key = Key("7K3MXQ9P", kFp);
  std::string otherFp = kFp;
  // Changing only the last hex digit must still give a different key, because the whole
  // fingerprint goes into the salt.
  otherFp[63] = 'e';
  EXPECT_NE(Key("7K3MXQ9P", otherFp), key);
  // Codes that differ only in their last character must give different keys.
  EXPECT_NE(Key("7K3MXQ9Q", kFp), key);
  EXPECT_NE(LaptopProof(key, kFp, "laptop-2"), LaptopProof(key, kFp, "laptop-1"));
  EXPECT_NE(PhoneProof(key, kFp, "laptop-1", "tok-xyz2"), PhoneProof(key, kFp, "laptop-1", "tok-xyz"));
}

TEST(PairingProof, ProofsEqualIsExact) {
  const std::string p = "59ecfcbf9bf806d1137b600b6182d0c8eea84c1b5ae5222fd9c52de8f132f32e";
  std::string upper = p;
  // Upper-cased hex is the same digest written differently, yet ProofsEqual must refuse it because
  // it compares bytes.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ProofsEqual(p, p));
  EXPECT_FALSE(ProofsEqual(p, upper));
  // A string one character shorter and one a character longer both fail on length before any byte
  // is compared.
  EXPECT_FALSE(ProofsEqual(p, p.substr(0, 63)));
  EXPECT_FALSE(ProofsEqual(p, p + "0"));
  EXPECT_FALSE(ProofsEqual(p, ""));
}

}  // namespace
}  // namespace qk::pairing
