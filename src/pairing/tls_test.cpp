/*
 * Runs PinnedTLS and ObservingTLS on two fixed byte strings. The tests check that only an exact
 * match is accepted, that the wrapped error text shows a 16-digit prefix of what was seen, and
 * that a missing certificate gives the bare sentinel. They also check that the observer gets
 * fingerprints in call order.
 */
#include "pairing/tls.h"

#include <gtest/gtest.h>

#include "pairing/fingerprint.h"

namespace qk::pairing {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Stand-ins for two certificates' DER; the checks only hash them.
constexpr std::string_view kCertA = "certificate A";
constexpr std::string_view kCertB = "certificate B";

// Each char goes through unsigned char, so std::toupper never gets a negative value.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PinnedTLS, AcceptsOnlyTheExactFingerprint) {
  const std::string fpA = Fingerprint(bytes(kCertA));
  const std::string fpB = Fingerprint(bytes(kCertB));
  EXPECT_TRUE(PinnedTLS(fpA)(bytes(kCertA)));

  struct Case {
    std::string pinned;
    std::string_view presented;
  };
  const Case refused[] = {
      {fpA, kCertB},
      {"", kCertA},                 // nothing pinned: every phone is refused
      {upper(fpA), kCertA},         // exact comparison: upper-case hex never matches
      {fpA.substr(0, 16), kCertA},  // a prefix is not a pin
  };
  for (const auto& c : refused) {
    auto r = PinnedTLS(c.pinned)(bytes(c.presented));
    ASSERT_FALSE(r) << c.pinned;
    // Is, not SameAs: here the error wraps ErrWrongCertificate with the prefix that was seen.
    EXPECT_TRUE(Is(r.error(), ErrWrongCertificate));
    EXPECT_EQ(r.error().Text(), "the phone's certificate is not the one this laptop paired with (saw " +
                                    Fingerprint(bytes(c.presented)).substr(0, 16) + "…)");
  }
  // This guards the test itself: if both prefixes were equal, the message check could not tell
  // which certificate was seen.
  EXPECT_NE(fpA.substr(0, 16), fpB.substr(0, 16));
}

TEST(PinnedTLS, NoCertificateIsTheBareSentinel) {
  auto r = PinnedTLS(Fingerprint(bytes(kCertA)))({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrWrongCertificate));
}

TEST(ObservingTLS, HandsOverAnyFingerprintButNeedsACertificate) {
  std::vector<std::string> seen;
  auto verify = ObservingTLS([&](const std::string& fp) { seen.push_back(fp); });
  EXPECT_TRUE(verify(bytes(kCertA)));
  EXPECT_TRUE(verify(bytes(kCertB)));
  // An empty span stands for no certificate at all.
  auto none = verify({});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrWrongCertificate));
  EXPECT_EQ(seen, (std::vector<std::string>{Fingerprint(bytes(kCertA)), Fingerprint(bytes(kCertB))}));
}

}  // namespace
}  // namespace qk::pairing
