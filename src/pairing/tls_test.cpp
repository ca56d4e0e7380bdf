#include "pairing/tls.h"

#include <gtest/gtest.h>

#include "pairing/fingerprint.h"

namespace qk::pairing {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Stand-ins for two certificates' DER; the checks only hash them.
constexpr std::string_view CertA = "certificate A";
constexpr std::string_view CertB = "certificate B";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PinnedTLS, AcceptsOnlyTheExactFingerprint) {
  const std::string fpA = Fingerprint(Bytes(CertA));
  const std::string fpB = Fingerprint(Bytes(CertB));
  EXPECT_TRUE(PinnedTLS(fpA)(Bytes(CertA)));

  struct Case {
    std::string pinned;
    std::string_view presented;
  };
  const Case refused[] = {
      {fpA, CertB},
      {"", CertA},                 // nothing pinned: every phone is refused
      {Upper(fpA), CertA},         // exact comparison: upper-case hex never matches
      {fpA.substr(0, 16), CertA},  // a prefix is not a pin
  };
  for (const auto& c : refused) {
    auto r = PinnedTLS(c.pinned)(Bytes(c.presented));
    ASSERT_FALSE(r) << c.pinned;
    EXPECT_TRUE(Is(r.error(), ErrWrongCertificate));
    EXPECT_EQ(r.error().Text(), "the phone's certificate is not the one this laptop paired with (saw " +
                                    Fingerprint(Bytes(c.presented)).substr(0, 16) + "…)");
  }
  EXPECT_NE(fpA.substr(0, 16), fpB.substr(0, 16));
}

TEST(PinnedTLS, NoCertificateIsTheBareSentinel) {
  auto r = PinnedTLS(Fingerprint(Bytes(CertA)))({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrWrongCertificate));
}

TEST(ObservingTLS, HandsOverAnyFingerprintButNeedsACertificate) {
  std::vector<std::string> seen;
  auto verify = ObservingTLS([&](const std::string& fp) { seen.push_back(fp); });
  EXPECT_TRUE(verify(Bytes(CertA)));
  EXPECT_TRUE(verify(Bytes(CertB)));
  auto none = verify({});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrWrongCertificate));
  EXPECT_EQ(seen, (std::vector<std::string>{Fingerprint(Bytes(CertA)), Fingerprint(Bytes(CertB))}));
}

}  // namespace
}  // namespace qk::pairing
