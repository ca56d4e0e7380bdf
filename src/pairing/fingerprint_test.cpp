/*
 * Pins Fingerprint to known SHA-256 digests of empty input and "abc", which checks both the
 * hashing and that the hex comes out lower-case.
 */
#include "pairing/fingerprint.h"

#include <gtest/gtest.h>

namespace qk::pairing {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Fingerprint, Sha256OfDerInLowerHex) {
  EXPECT_EQ(Fingerprint(bytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Fingerprint(bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qk::pairing
