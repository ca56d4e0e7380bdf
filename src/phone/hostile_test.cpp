// A phone that lies or attacks: every answer gives a clear error or a sound
// result, with bounded memory, and a swapped certificate never sees a token.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "pairing/tls.h"
#include "phone/alloc_meter.h"
#include "phone/client.h"
#include "phone/pair.h"
#include "support/phone_sim.h"

namespace qk::phone {
namespace {

using namespace std::chrono_literals;
using test::Sim;

constexpr std::string_view kCode = "7K3MXQ9P";
constexpr size_t kCap = 16 << 20;  // the client's cap on a JSON answer

class HostilePhone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Sim::Start({"--sample", "30", "--seed", "5", "--code", std::string(kCode)});
    ASSERT_TRUE(started) << started.error().Text();
    sim = started->release();
    auto paired = Pair(Background(), sim->Addr(), kCode, "laptop-test", "test laptop", "");
    ASSERT_TRUE(paired) << paired.error().Text();
    token = new std::string(paired->token);
  }
  static void TearDownTestSuite() {
    delete sim;
    delete token;
    sim = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim, nullptr);
    ASSERT_TRUE(sim->Control("/faults/clear", nlohmann::json::object()));
  }
  void TearDown() override { (void)sim->Control("/faults/clear", nlohmann::json::object()); }

  Client make() const { return New(sim->Addr(), sim->fingerprint, *token); }
  void fault(nlohmann::json f) const { ASSERT_TRUE(sim->Control("/faults", std::move(f))); }

  static Sim* sim;
  static std::string* token;
};

Sim* HostilePhone::sim = nullptr;
std::string* HostilePhone::token = nullptr;

TEST_F(HostilePhone, HostileAnswersFailClearlyWithBoundedMemory) {
  struct Case {
    const char* what;
    nlohmann::json fault;
    std::string why;  // in the error's text
  };
  const std::vector<Case> cases = {
      {"16 MiB of [", {{"deepJson", {{"bytes", kCap}}}}, "nested deeper than 64"},
      {"16 MiB of [ and ]", {{"deepJson", {{"bytes", kCap}, {"closed", true}}}}, "nested deeper than 64"},
      {"a string that never closes", {{"hugeJson", {{"bytes", kCap}, {"unclosed", true}}}}, "ends inside"},
      {"an answer over the cap", {{"hugeJson", {{"bytes", kCap + 1}}}}, "longer than 16777216 bytes"},
  };
  Client c = make();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fault(k.fault);
    testing::ResetPeak();
    auto page = c.Assets(Background(), "", 500);
    size_t peak = testing::PeakAboveReset();
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().Text().starts_with("unreadable answer from /v1/assets: ")) << page.error().Text();
    EXPECT_NE(page.error().Text().find(k.why), std::string::npos) << page.error().Text();
    EXPECT_LT(peak, 2 * kCap + (4 << 20)) << peak;
    std::cout << fmt::format("[ MEMORY   ] {}: {:.1f} MiB at most\n", k.what, peak / 1048576.0);
    ASSERT_TRUE(sim->Control("/faults/clear", nlohmann::json::object()));
  }
  // A big answer that is sound, padded under a key no record reads.
  fault({{"hugeJson", {{"bytes", kCap - 4096}}}});
  testing::ResetPeak();
  auto page = c.Assets(Background(), "", 500);
  size_t peak = testing::PeakAboveReset();
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->assets.size(), 30u);
  EXPECT_LT(peak, 2 * kCap + (4 << 20)) << peak;
  std::cout << fmt::format("[ MEMORY   ] a sound 16 MiB page: {:.1f} MiB at most\n", peak / 1048576.0);
}

TEST_F(HostilePhone, IllFormedUTF8InOneNameSpoilsNothingElse) {
  Client c = make();
  auto clean = c.Assets(Background(), "", 500);
  ASSERT_TRUE(clean) << clean.error().Text();
  const std::string target = clean->assets[1].id;
  fault({{"badUtf8Names", {{"ids", {target}}}}});
  auto page = c.Assets(Background(), "", 500);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->assets.size(), clean->assets.size());
  for (size_t i = 0; i < page->assets.size(); ++i) {
    const auto& name = page->assets[i].resources[0].name;
    const auto& was = clean->assets[i].resources[0].name;
    if (page->assets[i].id == target) {
      EXPECT_EQ(name, "\uFFFDt\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD" + was);
    } else {
      EXPECT_EQ(name, was);
    }
  }
}

TEST_F(HostilePhone, AnAnswerEndsAtItsValueWhenTheBodyStaysOpen) {
  Client c = make();
  fault({{"openBody", {{"path", "/v1/info"}}}});
  // The phone sends its value and then nothing, for an hour; the call limit
  // is the only other way out, and it must not be what ends the call.
  auto info = c.Info(Background());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->deviceId, sim->deviceId);
  EXPECT_TRUE(info->paired);
}

TEST_F(HostilePhone, ACertificateSwappedBetweenRequestsNeverSeesTheToken) {
  Client c = make();
  fault({{"certSwap", {{"after", 1}}}});
  ASSERT_TRUE(sim->Control("/reset-seen", nlohmann::json::object()));
  auto first = c.Info(Background());
  ASSERT_TRUE(first) << first.error().Text();
  for (int i = 0; i < 2; ++i) {
    auto next = c.Assets(Background(), "", 10);
    ASSERT_FALSE(next);
    EXPECT_TRUE(Is(next.error(), pairing::ErrWrongCertificate)) << next.error().Text();
  }
  auto seen = sim->Seen();
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["requests"].size(), 1u) << (*seen)["requests"].dump();
}

}  // namespace
}  // namespace qk::phone

namespace qk::phone {
namespace {

TEST_F(HostilePhone, ObserveReportsOnlyACertificateWhoseHandshakeCompleted) {
  // The phone sends its certificate, then the handshake fails: the key
  // behind that certificate was never proven, so it is not reported.
  fault({{"refuseHandshake", true}});
  auto refused = Observe(Background(), sim->Addr(), "");
  EXPECT_FALSE(refused.info);
  EXPECT_EQ(refused.fingerprint, "");
  ASSERT_TRUE(sim->Control("/faults/clear", nlohmann::json::object()));
  auto seen = Observe(Background(), sim->Addr(), "");
  ASSERT_TRUE(seen.info) << seen.info.error().Text();
  EXPECT_EQ(seen.fingerprint, sim->fingerprint);
}

}  // namespace
}  // namespace qk::phone
