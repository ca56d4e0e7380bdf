// Probing against the phone simulator on 127.0.0.1.
#include <gtest/gtest.h>

#include "discovery/address.h"
#include "discovery/probe.h"
#include "support/phone_sim.h"

namespace qk::discovery {
namespace {

using namespace std::chrono_literals;
using test::Sim;

// One simulator named "Pocket" is started once per suite and serves every ProbeSim test through
// the static sim.
class ProbeSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = Sim::Start({"--sample", "1", "--name", "Pocket"});
    if (!s) {
      FAIL() << s.error().Text();
    }
    // The owning pointer gives the simulator up, so it lives until TearDownTestSuite deletes it.
    sim = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
  }
  // A candidate as multicast DNS would report it. Its name and os differ from the simulator's
  // Info, so a replacement by Probe shows in the comparison.
  Candidate typed(std::string fpPrefix = "") const {
    return Candidate{.name = "from mdns",
                     .host = "127.0.0.1",
                     .port = sim->port,
                     .fpPrefix = std::move(fpPrefix),
                     .os = "old",
                     .via = Via::kMdns,
                     .transport = Transport::kWifi};
  }
  static Sim* sim;
};
Sim* ProbeSim::sim = nullptr;

TEST_F(ProbeSim, SuccessDescribesThePhone) {
  // An announced prefix in upper case still matches the lower-case fingerprint.
  std::string upper = sim->fingerprint.substr(0, 16);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Three cases: no prefix (the check is skipped), the fingerprint's first 16 characters, and the
  // same characters in upper case.
  for (const std::string& prefix : {std::string(), sim->fingerprint.substr(0, 16), upper}) {
    SCOPED_TRACE(prefix);
    auto r = Probe(Background(), 8s, typed(prefix));
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(r.fingerprint, sim->fingerprint);
    EXPECT_EQ(r.info.deviceId, sim->deviceId);
    Candidate want = typed(prefix);
    want.name = "Pocket";  // the Info's name replaces the instance name
    want.deviceId = sim->deviceId;
    want.os = "ios";
    EXPECT_EQ(r.candidate, want);
  }
}

TEST_F(ProbeSim, WrongPrefixIsRefusedWithTheCandidateUnchanged) {
  auto r = Probe(Background(), 8s, typed("0000"));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, ErrCertificateMismatch));
  EXPECT_EQ(r.err->Text(), "the phone's certificate does not match what it announced");
  // The name "from mdns" and os "old" survive because Probe copies from the Info only after both
  // checks pass.
  EXPECT_EQ(r.candidate, typed("0000"));
  EXPECT_EQ(r.info.name, "Pocket");  // what was read is given beside it
  EXPECT_EQ(r.fingerprint, sim->fingerprint);
}

TEST(Probe, OtherVersionAndEmptyName) {
  // A separate simulator with an empty name and a fault that reports version 2. The version check
  // fails before the name could be used.
  auto sim = Sim::Start({"--sample", "1", "--name", "", "--fault", R"({"version": 2})"});
  ASSERT_TRUE(sim) << sim.error().Text();
  Candidate c{.name = "x", .host = "127.0.0.1", .port = (*sim)->port};
  auto r = Probe(Background(), 8s, c);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, ErrOtherVersion));
  EXPECT_TRUE(r.err->Text().contains("another version"));
  EXPECT_EQ(r.info.v, 2);
  EXPECT_EQ(r.candidate, c);

  // Back to version 1: an empty name overwrites the instance name too.
  ASSERT_TRUE((*sim)->Control("/faults/clear", nlohmann::json::object()));
  // Same candidate once the fault is cleared: with no prefix both checks pass, so the empty Info
  // name is copied in.
  r = Probe(Background(), 8s, c);
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(r.candidate.name, "");
}

TEST(Probe, NobodyThere) {
  // A port on loopback that nothing listens on.
  auto sim = Sim::Start({"--sample", "1"});
  ASSERT_TRUE(sim) << sim.error().Text();
  Candidate c{.name = "x", .host = "127.0.0.1", .port = (*sim)->port};
  (*sim)->Stop();
  // The simulator is stopped before the probe, so no handshake happens within the 2 s limit.
  auto r = Probe(Background(), 2s, c);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.candidate, c);
  EXPECT_EQ(r.fingerprint, "");
  EXPECT_EQ(r.info, protocol::Info{});
}

}  // namespace
}  // namespace qk::discovery
