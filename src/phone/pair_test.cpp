// Pairing against the phone simulator.
#include "phone/pair.h"

#include <gtest/gtest.h>

#include "pairing/code.h"
#include "pairing/proof.h"
#include "phone/client.h"
#include "protocol/error.h"
#include "support/phone_sim.h"

namespace qk::phone {
namespace {

using test::Sim;

// Matches the simulator's --code; the tests also type it in other forms.
constexpr std::string_view kCode = "7K3MXQ9P";
constexpr std::string_view kLaptop = "laptop-1";

class PairTest : public ::testing::Test {
 protected:
  // One simulator serves the whole suite; if it fails to start, sim stays null and each SetUp's
  // ASSERT_NE stops its test.
  static void SetUpTestSuite() {
    auto started =
        Sim::Start({"--sample", "2", "--code", std::string(kCode), "--max-wrong", "3", "--lock-seconds", "30"});
    if (!started) {
      ADD_FAILURE() << started.error().Text();
      return;
    }
    // Ownership moves to the raw pointer, deleted in TearDownTestSuite.
    sim = started->release();
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
  }
  // The simulator is shared, so each test clears forced faults, the lock left by wrong codes and
  // the recorded requests; without this BadCodeThenLocked would lock later tests and paths() would
  // list earlier requests.
  void SetUp() override {
    ASSERT_NE(sim, nullptr);
    ASSERT_TRUE(sim->Control("/faults/clear", nlohmann::json::object()));
    ASSERT_TRUE(sim->Control("/unlock", nlohmann::json::object()));
    ASSERT_TRUE(sim->Control("/reset-seen", nlohmann::json::object()));
  }

  // Uses Pair's default dialer and options.
  Result<PairResult> pairWith(std::string_view code, std::string_view prefix = "") const {
    return Pair(Background(), sim->Addr(), code, kLaptop, "test laptop", prefix);
  }

  // Empty when Seen fails, which the request-list checks then see as no requests.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    auto seen = sim->Seen();
    if (seen) {
      for (const auto& r : (*seen)["requests"]) out.push_back(r["path"]);
    }
    return out;
  }

  // Makes the phone's next pairing answer the given one instead of its own.
  void forceAnswer(const protocol::PairResponse& answer) const {
    // count 1 limits the forced answer to the next /v1/pair request only.
    nlohmann::json body = {
        {"deviceId", answer.deviceId}, {"name", answer.name}, {"token", answer.token}, {"proof", answer.proof}};
    ASSERT_TRUE(sim->Control(
        "/faults",
        nlohmann::json{{"status", {{"path", "/v1/pair"}, {"status", 200}, {"body", body.dump()}, {"count", 1}}}}));
  }

  // The proof a phone that knows the code would give for token.
  std::string proofFor(std::string_view token) const {
    // Computed independently of Pair, from kCode and the simulator's own fingerprint.
    return pairing::PhoneProof(pairing::Key(kCode, sim->fingerprint), sim->fingerprint, kLaptop, token);
  }

  static Sim* sim;
};

Sim* PairTest::sim = nullptr;

TEST_F(PairTest, GoodCodeAsTyped) {
  // Lower case with a dash still normalizes to kCode; the prefix is 16 characters, as announced.
  auto r = pairWith("7k3m-xq9p", sim->fingerprint.substr(0, 16));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->fingerprint, sim->fingerprint);
  EXPECT_EQ(r->info.deviceId, sim->deviceId);
  EXPECT_TRUE(r->info.paired);
  EXPECT_FALSE(r->token.empty());
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/info", "/v1/pair"}));

  // The issued token works on a fresh client pinned to the returned fingerprint.
  auto info = New(sim->Addr(), r->fingerprint, r->token).Info(Background());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_TRUE(info->paired);

  // An announced prefix in upper case still matches.
  std::string upper = sim->fingerprint.substr(0, 16);
  // The cast to unsigned char keeps toupper defined for every byte.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(pairWith(kCode, upper));
}

TEST_F(PairTest, BadCodeThenLocked) {
  std::string wrong = "7K3MXQ9Q";
  // Three tries match --max-wrong 3.
  for (int i = 0; i < 3; ++i) {
    auto r = pairWith(wrong);
    ASSERT_FALSE(r);
    const auto* e = As<protocol::Error>(r.error());
    ASSERT_NE(e, nullptr) << r.error().Text();
    EXPECT_EQ(e->code, "bad_code");
    EXPECT_EQ(e->status, 403);
  }
  // Three wrong codes lock pairing, even for the right code.
  auto r = pairWith(kCode);
  ASSERT_FALSE(r);
  const auto* e = As<protocol::Error>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(e->code, "locked");
  EXPECT_EQ(e->status, 429);
}

TEST_F(PairTest, MistypedCodeSendsNothing) {
  // Each is refused by NormalizeCode, so paths() stays empty.
  for (std::string code : {"7K3MXQ9", "7K3MUQ9P", ""}) {
    auto r = pairWith(code);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(pairing::ErrCode));
  }
  EXPECT_TRUE(paths().empty());
}

TEST_F(PairTest, AnnouncedPrefixMustMatch) {
  // Chooses a first character that differs from the fingerprint's, so the prefix can never match.
  std::string other = sim->fingerprint[0] == '0' ? "1234ABCD" : "0234ABCD";
  auto r = pairWith(kCode, other);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrWrongCertificate));
  // The prefix appears as typed, the fingerprint cut to 16 characters.
  EXPECT_EQ(r.error().Text(), "the phone's certificate is not the one this laptop paired with (expected " + other +
                                  "…, saw " + sim->fingerprint.substr(0, 16) + "…)");
  // The proof never left: only the introduction was asked for.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/info"}));
}

TEST_F(PairTest, AnswersThatDoNotProveOrDoNotFit) {
  struct Case {
    std::string what;
    protocol::PairResponse answer;
    std::string want;  // empty: ErrNotProven
  };
  const std::string device = sim->deviceId;
  std::string upper = proofFor("tok");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The first four fail the proof comparison; the last two carry a valid proof and fail the token
  // or device check, and the empty-token case shows the same id on both sides.
  const Case cases[] = {
      {"wrong proof", {.deviceId = device, .token = "tok", .proof = std::string(64, '0')}, ""},
      {"proof for another token", {.deviceId = device, .token = "tok", .proof = proofFor("tok2")}, ""},
      {"upper-case proof", {.deviceId = device, .token = "tok", .proof = upper}, ""},
      {"no proof", {.deviceId = device, .token = "tok"}, ""},
      {"another device",
       {.deviceId = "sim-other", .token = "tok", .proof = proofFor("tok")},
       "the phone answered device \"sim-other\" after introducing itself as \"" + device + "\""},
      {"empty token",
       {.deviceId = device, .token = "", .proof = proofFor("")},
       "the phone answered device \"" + device + "\" after introducing itself as \"" + device + "\""},
  };
  for (const auto& c : cases) {
    forceAnswer(c.answer);
    auto r = pairWith(kCode);
    ASSERT_FALSE(r) << c.what;
    if (c.want.empty()) {
      EXPECT_TRUE(r.error().SameAs(ErrNotProven)) << c.what << ": " << r.error().Text();
      EXPECT_EQ(r.error().Text(), "the phone could not prove it showed this code");
    } else {
      EXPECT_EQ(r.error().Text(), c.want) << c.what;
    }
    // No error text may leak the token value.
    EXPECT_EQ(r.error().Text().find("tok"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace qk::phone
