// The client against the project's phone simulator (tools/phone-sim): the real
// peer of the phone layer, pinned by its fingerprint.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/sim_test.h"

namespace qk::net {
namespace {

using namespace std::chrono_literals;

// Sentinel that the pin check wraps, so a refusal can be matched with Is() while its text still
// carries the fingerprint that was seen.
const Error ErrWrongCert = NewError("wrong certificate");

// Each byte becomes two lowercase, zero-padded hex digits, so {0x0a, 0xff} gives "0aff" and a
// 32-byte digest gives 64 characters.
std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// SHA-256 of the certificate's DER bytes as lowercase hex; it is compared as a plain string with
// sim_->fingerprint, so both must use this form.
std::string fingerprint(std::span<const uint8_t> der) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), d);
  return hex(d);
}

// The simulator with a small library of its own, in a sandbox.
class PhoneSim : public test::SimTest {
 protected:
  // A fatal failure while starting the simulator ends SetUp, and gtest then skips the test body.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startSim({"--cache-dir", "", "--sample", "3"})); }
};

// The expected fingerprint is captured by value. An empty certificate fails with ErrNoCertificate;
// any other mismatch fails with ErrWrongCert plus the first 16 hex characters seen.
VerifyFunc pinTo(std::string fp) {
  return [fp](std::span<const uint8_t> der) -> Result<void> {
    if (der.empty()) return Fail(ErrNoCertificate);
    std::string seen = fingerprint(der);
    if (seen != fp) return Fail(Errorf("{} (saw {}…)", Wrap(ErrWrongCert), seen.substr(0, 16)));
    return {};
  };
}

TEST_F(PhoneSim, InfoOverThePinnedConnection) {
  ClientOptions o;
  o.verify = pinTo(sim_->fingerprint);
  Client c(o);
  // This single 30-second context bounds both requests and both body reads below.
  auto [ctx, unused] = WithTimeout(Background(), 30s);
  auto r = c.Get(ctx, fmt::format("https://127.0.0.1:{}/v1/info", sim_->port));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status(), 200);
  EXPECT_NE(r->Header().Get("content-type").find("application/json"), std::string_view::npos);
  auto body = r->ReadUpTo(ctx, 1 << 20);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_NE(body->find("\"deviceId\""), std::string::npos) << *body;

  // Without a token the library is refused, over the same connection.
  auto denied = c.Get(ctx, fmt::format("https://127.0.0.1:{}/v1/assets?limit=10", sim_->port));
  // A refusal still arrives as a successful result; only the 401 status says the library was
  // refused.
  ASSERT_TRUE(denied) << denied.error().Text();
  EXPECT_EQ(denied->Status(), 401);
  auto err = denied->ReadUpTo(ctx, 65536);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("unauthorized"), std::string::npos) << *err;
}

TEST_F(PhoneSim, AnotherFingerprintIsRefusedBeforeAnyRequest) {
  ClientOptions o;
  o.verify = pinTo(std::string(64, '0'));
  Client c(o);
  Request req;
  req.url = fmt::format("https://127.0.0.1:{}/v1/info", sim_->port);
  req.headers = {{"Authorization", "Bearer never-sent"}};
  auto r = c.Do(Background(), req);
  ASSERT_FALSE(r);
  // This matches only because pinTo wraps ErrWrongCert instead of replacing it.
  EXPECT_TRUE(Is(r.error(), ErrWrongCert)) << r.error().Text();
  // Looks for exactly the "(saw …)" text that pinTo builds from the real certificate's
  // fingerprint.
  EXPECT_NE(r.error().Text().find("(saw " + sim_->fingerprint.substr(0, 16) + "…)"), std::string::npos)
      << r.error().Text();
}

}  // namespace
}  // namespace qk::net
