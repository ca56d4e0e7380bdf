// The client against the phone simulator: every path over real HTTPS.
#include "phone/client.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/sha256.h"
#include "phone/pair.h"
#include "protocol/error.h"
#include "support/phone_sim.h"

namespace qk::phone {
namespace {

using namespace std::chrono_literals;
using test::Sim;

// The simulator is started with this code and pairToken sends it back, so both places must use the
// same value.
constexpr std::string_view kCode = "7K3MXQ9P";
// 8 << 20 is 8,388,608 bytes, passed as --size. A full download of it takes 32 of drain's 256 KiB
// reads.
constexpr int64_t kBigSize = 8 << 20;
// Tests look up the "video" resource of this id in the simulator's library.
const std::string kBigId = "BIG1-" + std::to_string(kBigSize);

// Reports a failed start as a nonfatal failure and returns null. ASSERT cannot be used in a
// function that returns a value, so callers check for null themselves.
std::unique_ptr<Sim> mustStart(std::vector<std::string> args, std::string dir = "") {
  auto sim = Sim::Start(std::move(args), std::move(dir));
  if (!sim) {
    ADD_FAILURE() << sim.error().Text();
    return nullptr;
  }
  return std::move(*sim);
}

// Pairs through the real exchange; every test client carries its token.
std::string pairToken(const Sim& sim) {
  // On failure this returns an empty token. SetUp then refuses every test of the suite, instead of
  // running them unauthenticated.
  auto r = Pair(Background(), sim.Addr(), kCode, "laptop-test", "test laptop", "");
  if (!r) {
    ADD_FAILURE() << r.error().Text();
    return "";
  }
  return r->token;
}

// Null when the error did not come from a phone's answer, for example a dial or parse failure.
// Tests check for null before they read code or status.
const protocol::Error* phoneError(const Error& err) { return As<protocol::Error>(err); }

// Reads a body to its end (or max bytes) into sha; the bytes read, or the error.
Result<int64_t> drain(Body& body, Sha256& sha, int64_t max = INT64_MAX) {
  std::vector<uint8_t> buf(256 << 10);
  int64_t total = 0;
  while (total < max) {
    // Shortens the last read so that the total stops exactly at max. With max 4,194,321, sixteen
    // full reads give 4,194,304 bytes, and the seventeenth asks for only 17.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), max - total));
    size_t n = QK_TRY(body.Read(std::span(buf.data(), want)));
    // A read of zero bytes marks the end of the body.
    if (n == 0) break;
    sha.Update(std::span(buf.data(), n));
    total += static_cast<int64_t>(n);
  }
  return total;
}

// The expected resource: sha is the phone's hex digest and size is its real byte count.
struct Res {
  std::string id, rid, sha;
  int64_t size = 0;
};

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns the simulator through a raw static pointer until TearDownTestSuite. With
    // --sample 6 the first page holds seven assets, as UnreadableAnswers checks.
    sim = mustStart({"--sample", "6", "--size", std::to_string(kBigSize), "--code", std::string(kCode)}).release();
    // Leaves sim null, so SetUp fails each test with a clear message.
    if (!sim) return;
    token = new std::string(pairToken(*sim));
  }
  static void TearDownTestSuite() {
    delete sim;
    delete token;
    sim = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim, nullptr);
    ASSERT_FALSE(token->empty());
    // Every test starts with no faults and an empty request log, so the counts that requests()
    // returns cover only that test.
    ASSERT_TRUE(sim->Control("/faults/clear", nlohmann::json::object()));
    ASSERT_TRUE(sim->Control("/reset-seen", nlohmann::json::object()));
  }
  void TearDown() override {
    // Also clears faults that have no count, such as stalls and revoked tokens, so they cannot
    // leak into the next test.
    if (sim) (void)sim->Control("/faults/clear", nlohmann::json::object());
  }

  // Pinned to the simulator's current fingerprint. An empty dial makes the client dial TCP itself.
  Client make(Options opts = {}) const { return New(sim->Addr(), sim->fingerprint, *token, {}, opts); }

  void fault(nlohmann::json f) const { ASSERT_TRUE(sim->Control("/faults", std::move(f))); }

  // The resource as the phone holds it (from the control endpoint).
  Res find(const std::string& id, const std::string& rid) const {
    auto lib = sim->Control("/library");
    if (!lib) {
      ADD_FAILURE() << lib.error().Text();
      return {};
    }
    for (const auto& a : (*lib)["assets"]) {
      if (a["id"] != id) continue;
      for (const auto& r : a["resources"]) {
        if (r["rid"] == rid) return {id, rid, r["sha256"], r["realSize"]};
      }
    }
    ADD_FAILURE() << "no " << id << "/" << rid;
    return {};
  }
  Res firstPhoto() const {
    auto lib = sim->Control("/library");
    return find((*lib)["assets"][0]["id"], "photo");
  }

  // The simulator's log of client requests since the last /reset-seen; empty if the log cannot be
  // fetched.
  std::vector<nlohmann::json> requests() const {
    auto seen = sim->Seen();
    if (!seen) return {};
    return (*seen)["requests"].get<std::vector<nlohmann::json>>();
  }

  static Sim* sim;
  static std::string* token;
};

Sim* ClientTest::sim = nullptr;
std::string* ClientTest::token = nullptr;

TEST_F(ClientTest, InfoAndObserve) {
  // With the token the phone reports itself as paired.
  auto info = make().Info(Background());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->v, 1);
  EXPECT_EQ(info->deviceId, sim->deviceId);
  EXPECT_TRUE(info->paired);
  EXPECT_EQ(info->fingerprint, sim->fingerprint);

  // Without a token the phone still answers /v1/info, but reports paired as false.
  auto seen = Observe(Background(), sim->Addr(), "");
  ASSERT_TRUE(seen.info) << seen.info.error().Text();
  EXPECT_EQ(seen.fingerprint, sim->fingerprint);
  EXPECT_FALSE(seen.info->paired);

  // A failed answer still tells which certificate the phone showed.
  fault({{"status", {{"path", "/v1/info"}, {"status", 401}}}});
  auto refused = Observe(Background(), sim->Addr(), "");
  ASSERT_FALSE(refused.info);
  ASSERT_NE(phoneError(refused.info.error()), nullptr);
  EXPECT_EQ(phoneError(refused.info.error())->code, "unauthorized");
  EXPECT_EQ(refused.fingerprint, sim->fingerprint);

  // Nobody listening: no handshake, no fingerprint.
  auto nobody = Observe(Background(), "127.0.0.1:1", "");
  EXPECT_FALSE(nobody.info);
  EXPECT_EQ(nobody.fingerprint, "");

  auto reqs = requests();
  // Three requests: the client's Info, then the two Observe calls. The call to port 1 never
  // reaches the simulator.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0]["token"]);
  EXPECT_FALSE(reqs[1]["token"]);  // no token, no Authorization header
}

TEST_F(ClientTest, FailedAnswersCarryThePhonesCode) {
  struct Case {
    nlohmann::json rule;
    std::string code;
    int status;
    std::string text;
  };
  // The code comes from the answer's error field when it is set; otherwise it follows from the
  // status (429 gives locked, 503 busy, 418 bad_request, 500 internal). The text is "code: message
  // (HTTP status)", or "code (HTTP status)" when there is no message.
  const Case cases[] = {
      {{{"status", 429}, {"body", "{}"}}, "locked", 429, "locked (HTTP 429)"},
      {{{"status", 400}, {"error", "bad_code"}, {"message", "no"}}, "bad_code", 400, "bad_code: no (HTTP 400)"},
      {{{"status", 503}, {"body", "<html>busy</html>"}}, "busy", 503, "busy (HTTP 503)"},
      {{{"status", 418}, {"body", ""}}, "bad_request", 418, "bad_request (HTTP 418)"},
      {{{"status", 500}, {"body", R"({"error":"","message":"oops"})"}}, "internal", 500, "internal: oops (HTTP 500)"},
  };
  Client c = make();
  for (const auto& tc : cases) {
    nlohmann::json rule = tc.rule;
    rule["path"] = "/v1/assets";
    // With a count of 1 the rule applies to a single request, so each case gets a fresh rule.
    rule["count"] = 1;
    fault({{"status", rule}});
    auto page = c.Assets(Background(), "", 10);
    ASSERT_FALSE(page) << rule.dump();
    const protocol::Error* e = phoneError(page.error());
    ASSERT_NE(e, nullptr) << page.error().Text();
    EXPECT_EQ(e->code, tc.code) << rule.dump();
    EXPECT_EQ(e->status, tc.status);
    EXPECT_EQ(page.error().Text(), tc.text);
  }
}

TEST_F(ClientTest, UnreadableAnswers) {
  Client c = make();
  // A 200 answer whose JSON breaks off after its first member.
  fault({{"status", {{"path", "/v1/info"}, {"status", 200}, {"body", "{\"v\":1,"}, {"count", 1}}}});
  auto info = c.Info(Background());
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Text().starts_with("unreadable answer from /v1/info: ")) << info.error().Text();

  // An asset page past 16 MiB is cut off, so it cannot be read.
  fault({{"hugeJson", {{"bytes", (16 << 20) + 4096}, {"count", 1}}}});
  auto page = c.Assets(Background(), "", 10);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Text().starts_with("unreadable answer from /v1/assets: ")) << page.error().Text();
  // Just under the cap it reads.
  fault({{"hugeJson", {{"bytes", (16 << 20) - 4096}, {"count", 1}}}});
  auto fits = c.Assets(Background(), "", 10);
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->assets.size(), 7u);
}

TEST_F(ClientTest, ThumbAndHash) {
  Client c = make();
  Res photo = firstPhoto();
  auto thumb = c.Thumb(Background(), photo.id, 256);
  ASSERT_TRUE(thumb) << thumb.error().Text();
  // At most 1 MiB is read from the thumbnail body.
  auto bytes = thumb->ReadUpTo(Background(), 1 << 20);
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->size(), 2u);
  // FF D8 is the JPEG start-of-image marker.
  EXPECT_EQ(static_cast<uint8_t>((*bytes)[0]), 0xFF);  // a JPEG
  EXPECT_EQ(static_cast<uint8_t>((*bytes)[1]), 0xD8);

  auto sha = c.SHA256(Background(), photo.id, "photo");
  ASSERT_TRUE(sha) << sha.error().Text();
  EXPECT_EQ(*sha, photo.sha);

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/v1/assets/" + photo.id + "/thumb");
  // The size travels as the px query parameter.
  EXPECT_EQ(reqs[0]["query"], "px=256");
  EXPECT_EQ(reqs[1]["path"], "/v1/assets/" + photo.id + "/res/photo/sha256");

  // A 204 with no body is not a thumbnail, so the client reports it with the code bad_request.
  fault({{"status", {{"prefix", "/v1/assets/"}, {"status", 204}, {"count", 1}}}});
  auto empty = c.Thumb(Background(), photo.id, 256);
  ASSERT_FALSE(empty);
  ASSERT_NE(phoneError(empty.error()), nullptr);
  EXPECT_EQ(phoneError(empty.error())->code, "bad_request");

  auto gone = c.Thumb(Background(), "no-such-item", 256);
  ASSERT_FALSE(gone);
  ASSERT_NE(phoneError(gone.error()), nullptr);
  EXPECT_EQ(phoneError(gone.error())->code, "not_found");

  // A hash in upper case, too short or too long is refused by the client itself, with the hash
  // quoted in the message.
  for (std::string form : {"upper", "short", "long"}) {
    fault({{"malformedHash", {{"form", form}, {"count", 1}}}});
    auto bad = c.SHA256(Background(), photo.id, "photo");
    ASSERT_FALSE(bad) << form;
    EXPECT_TRUE(bad.error().Text().starts_with("the phone answered a malformed hash \"")) << bad.error().Text();
  }
}

TEST_F(ClientTest, MalformedIdentifiersNeverLeave) {
  Client c = make();
  // Each of these ids is refused before any request is sent: a slash, 129 characters, upper case,
  // a space and a path step.
  EXPECT_EQ(c.Thumb(Background(), "a/b", 256).error().Text(), R"(malformed asset id "a/b")");
  EXPECT_EQ(c.SHA256(Background(), std::string(129, 'x'), "photo").error().Text(),
            "malformed asset id \"" + std::string(129, 'x') + "\"");
  EXPECT_EQ(c.SHA256(Background(), "x", "Photo").error().Text(), R"(malformed resource id "Photo")");
  EXPECT_EQ(c.Open(Background(), "a b", "photo", 0).error().Text(), R"(malformed asset id "a b")");
  EXPECT_EQ(c.Open(Background(), "x", "../x", 0).error().Text(), R"(malformed resource id "../x")");
  EXPECT_TRUE(requests().empty());
}

TEST_F(ClientTest, FullAndResumedDownload) {
  Client c = make();
  Res big = find(kBigId, "video");
  {
    auto body = c.Open(Background(), big.id, big.rid, 0);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(body->start, 0);
    EXPECT_EQ(body->total, big.size);
    EXPECT_FALSE(body->etag.empty());
    Sha256 sha;
    auto n = drain(*body, sha);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, big.size);
    EXPECT_EQ(sha.HexSum(), big.sha);
  }
  // Half, then the rest from where it stopped.
  const int64_t half = big.size / 2 + 17;
  // One digest spans both bodies, so it matches only if the second body continues exactly at byte
  // half.
  Sha256 sha;
  {
    auto first = c.Open(Background(), big.id, big.rid, 0);
    ASSERT_TRUE(first);
    auto n = drain(*first, sha, half);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, half);
  }
  auto rest = c.Open(Background(), big.id, big.rid, half);
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(rest->start, half);
  EXPECT_EQ(rest->total, big.size);
  auto n = drain(*rest, sha);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, big.size - half);
  EXPECT_EQ(sha.HexSum(), big.sha);

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0]["range"].is_null());
  EXPECT_TRUE(reqs[1]["range"].is_null());
  // Only the resumed request carries a Range header, in the open-ended form "bytes=4194321-".
  EXPECT_EQ(reqs[2]["range"], "bytes=" + std::to_string(half) + "-");
}

TEST_F(ClientTest, RangeAnswersThatDoNotFit) {
  Client c = make();
  Res photo = firstPhoto();

  // Asking from the end: the partial copy is complete.
  auto done = c.Open(Background(), photo.id, photo.rid, photo.size);
  ASSERT_FALSE(done);
  ASSERT_NE(phoneError(done.error()), nullptr) << done.error().Text();
  EXPECT_EQ(phoneError(done.error())->code, "range_not_satisfiable");
  EXPECT_EQ(phoneError(done.error())->status, 416);

  // A phone that ignores the range sends everything: start over at 0.
  fault({{"ignoreRange", {{"count", 1}}}});
  auto whole = c.Open(Background(), photo.id, photo.rid, 1000);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->start, 0);
  EXPECT_EQ(whole->total, photo.size);
  whole->Close();

  // A phone that miscounts is refused.
  fault({{"rangeShift", {{"by", -1}, {"count", 1}}}});
  auto shifted = c.Open(Background(), photo.id, photo.rid, 1000);
  ASSERT_FALSE(shifted);
  EXPECT_EQ(shifted.error().Text(),
            fmt::format("the phone answered range \"bytes 999-{}/{}\" to a request from byte 1000", photo.size - 1,
                        photo.size));
}

TEST_F(ClientTest, StallInsideAReadStopsTheDownload) {
  Options opts;
  opts.stallLimit = 300ms;
  Client c = make(opts);
  Res big = find(kBigId, "video");
  // The phone stops sending after 1 MiB, so a read inside the body waits longer than the 300 ms
  // limit.
  fault({{"stall", {{"after", 1 << 20}}}});
  auto body = c.Open(Background(), big.id, big.rid, 0);
  ASSERT_TRUE(body) << body.error().Text();
  Sha256 sha;
  auto n = drain(*body, sha);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().SameAs(ErrStopped)) << n.error().Text();
  EXPECT_EQ(n.error().Text(), "the phone stopped sending");
}

TEST_F(ClientTest, AStallLimitOfAlmostNothingStopsTheReadWithoutAHang) {
  // The watch's timer is then due before it is even armed, so it fires on the
  // reading thread itself: it must not be armed under the watch's own lock.
  Options opts;
  opts.stallLimit = std::chrono::milliseconds(0);
  Client c = make(opts);
  Res big = find(kBigId, "video");
  fault({{"stall", {{"after", 1 << 20}}}});
  auto body = c.Open(Background(), big.id, big.rid, 0);
  ASSERT_TRUE(body) << body.error().Text();
  auto read = std::async(std::launch::async, [&] {
    Sha256 sha;
    return drain(*body, sha);
  });
  if (read.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the read hangs";
    // Returning would run the future's destructor, which waits for the stuck thread and would hang
    // the whole run.
    std::_Exit(1);  // the deadline thread is stuck: nothing else can run
  }
  auto n = read.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().SameAs(ErrStopped)) << n.error().Text();
}

TEST_F(ClientTest, PausesBetweenReadsAreFree) {
  Options opts;
  opts.stallLimit = 2s;  // beyond any hiccup of a loaded machine inside a read
  Client c = make(opts);
  Res photo = firstPhoto();
  auto body = c.Open(Background(), photo.id, photo.rid, 0);
  ASSERT_TRUE(body) << body.error().Text();
  Sha256 sha;
  std::vector<uint8_t> buf(4096);
  int64_t total = 0;
  for (int reads = 0;; ++reads) {
    auto n = body->Read(std::span(buf));
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    sha.Update(std::span(buf.data(), *n));
    total += static_cast<int64_t>(*n);
    // Two pauses of 2.5 s each, longer than the limit but between reads, and the download still
    // completes.
    if (reads < 2) std::this_thread::sleep_for(opts.stallLimit + 500ms);  // longer than the limit, between reads
  }
  EXPECT_EQ(total, photo.size);
  EXPECT_EQ(sha.HexSum(), photo.sha);
}

TEST_F(ClientTest, CancelEndsADownloadMidBody) {
  Options opts;
  // An hour-long limit, so only the cancellation can end the read.
  opts.stallLimit = std::chrono::hours(1);
  Client c = make(opts);
  Res big = find(kBigId, "video");
  fault({{"stall", {{"after", 1 << 20}}}});
  auto [ctx, cancel] = WithCancel(Background());
  auto body = c.Open(ctx, big.id, big.rid, 0);
  ASSERT_TRUE(body) << body.error().Text();
  Sha256 sha;
  // Written by the canceller thread and read after drain returns, so it must be atomic.
  std::atomic<Clock::time_point> cancelledAt{};
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancelledAt = Clock::now();
    cancel();
  });
  // Without the cancellation this read would wait for the hour-long stall.
  auto n = drain(*body, sha);
  auto ended = Clock::now();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrCanceled)) << n.error().Text();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelledAt.load()).count();
  // The cancel-to-return delay is recorded in the test report, not asserted.
  RecordProperty("cancel_to_return_ms", std::to_string(ms));
}

TEST_F(ClientTest, RevokedTokenIsUnauthorized) {
  Client c = make();
  // From here on the phone refuses the token with 401, but /v1/info still answers and reports
  // paired as false.
  fault({{"revokeTokens", true}});
  auto page = c.Assets(Background(), "", 10);
  ASSERT_FALSE(page);
  ASSERT_NE(phoneError(page.error()), nullptr);
  EXPECT_EQ(phoneError(page.error())->code, "unauthorized");
  EXPECT_EQ(phoneError(page.error())->status, 401);
  auto info = c.Info(Background());
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->paired);
}

TEST_F(ClientTest, AtMostFourConnections) {
  Client c = make();
  Res big = find(kBigId, "video");
  // Each answer stalls after 4096 bytes and holds its connection open.
  fault({{"stall", {{"after", 4096}}}});
  std::atomic<int> good = 0;
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      auto body = c.Open(Background(), big.id, big.rid, 0);
      if (!body) return;
      Sha256 sha;
      auto n = drain(*body, sha);
      if (n && *n == big.size && sha.HexSum() == big.sha) ++good;
    });
  }
  // Four answers stall at the phone; the other four wait for a connection.
  auto stalled = [&] {
    int k = 0;
    for (const auto& r : requests()) k += r.value("stalled", false) ? 1 : 0;
    return k;
  };
  // Waits up to 200 × 50 ms = 10 s for four stalls. The extra 500 ms gives a fifth request time to
  // show up if the limit failed.
  for (int i = 0; i < 200 && stalled() < 4; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stalled(), 4);
  EXPECT_EQ(requests().size(), 4u);
  // Clearing the faults lets the stalled answers finish. Destroying the jthreads joins all eight
  // tasks before good is read.
  ASSERT_TRUE(sim->Control("/faults/clear", nlohmann::json::object()));
  tasks.clear();
  EXPECT_EQ(good, 8);
  EXPECT_EQ(requests().size(), 8u);
}

TEST_F(ClientTest, Delete) {
  Client c = make();
  auto lib = sim->Control("/library");
  ASSERT_TRUE(lib);
  const auto& asset = (*lib)["assets"][1];
  std::vector<protocol::DeleteItem> items;
  // Every resource of the second asset, each with its true hash.
  for (const auto& r : asset["resources"]) items.push_back({.id = asset["id"], .rid = r["rid"], .sha256 = r["sha256"]});
  std::vector<protocol::DeleteItem> wrong = {
      {.id = (*lib)["assets"][2]["id"], .rid = "photo", .sha256 = std::string(64, '0')}};
  wrong.insert(wrong.end(), items.begin(), items.end());
  auto answer = c.Delete(Background(), wrong);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->deleted, std::vector<std::string>{asset["id"]});
  ASSERT_EQ(answer->kept.size(), 1u);
  EXPECT_EQ(answer->kept[0].id, (*lib)["assets"][2]["id"].get<std::string>());
  // Brings the deleted asset back so later tests see the full library.
  ASSERT_TRUE(sim->Control("/restore", nlohmann::json::object()));

  ASSERT_TRUE(sim->Control("/policy", nlohmann::json{{"delete", "off"}}));
  auto off = c.Delete(Background(), items);
  // The policy is put back before the assertions, so a failed assertion cannot leave delete
  // switched off.
  ASSERT_TRUE(sim->Control("/policy", nlohmann::json{{"delete", "accept"}}));
  ASSERT_FALSE(off);
  ASSERT_NE(phoneError(off.error()), nullptr);
  EXPECT_EQ(phoneError(off.error())->code, "delete_off");
  auto reqs = requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v1/delete");
}

TEST(ClientPaging, TwelveHundredAssetsInPagesOf500) {
  auto sim = mustStart({"--sample", "1200", "--code", std::string(kCode)});
  ASSERT_NE(sim, nullptr);
  Client c = New(sim->Addr(), sim->fingerprint, pairToken(*sim));
  // Resets the log after pairing, so it holds only the page requests.
  ASSERT_TRUE(sim->Control("/reset-seen", nlohmann::json::object()));
  std::vector<size_t> sizes;
  std::vector<std::string> ids;
  std::string after;
  // The guard stops a phone whose next never ends after ten pages.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = c.Assets(Background(), after, 500);
    ASSERT_TRUE(page) << page.error().Text();
    sizes.push_back(page->assets.size());
    for (const auto& a : page->assets) ids.push_back(a.id);
    if (!page->next) break;
    after = *page->next;
  }
  // 1,200 assets at 500 per page give 500, 500 and 200, and the last page carries no next.
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
  auto lib = sim->Control("/library");
  ASSERT_TRUE(lib);
  std::vector<std::string> want;
  for (const auto& a : (*lib)["assets"]) want.push_back(a["id"]);
  EXPECT_EQ(ids, want);

  auto seen = sim->Seen();
  ASSERT_TRUE(seen);
  const auto& reqs = (*seen)["requests"];
  ASSERT_EQ(reqs.size(), 3u);
  // The first page sends only limit. Later pages add after, written before limit because Query
  // keeps its keys in order.
  EXPECT_EQ(reqs[0]["query"], "limit=500");
  EXPECT_TRUE(reqs[1]["query"].get<std::string>().starts_with("after=")) << reqs[1]["query"];
  EXPECT_TRUE(reqs[1]["query"].get<std::string>().ends_with("&limit=500")) << reqs[1]["query"];
}

TEST(ClientPinning, AnotherCertificateNeverSeesTheToken) {
  auto sim = mustStart({"--sample", "2", "--code", std::string(kCode)});
  ASSERT_NE(sim, nullptr);
  std::string token = pairToken(*sim);
  ASSERT_FALSE(token.empty());
  std::string pinned = sim->fingerprint;
  std::string dir = sim->stateDir;
  int port = sim->port;
  // Stopping frees the port for the restarted phone.
  sim->Stop();

  // The same phone, same port and same tokens, with a new certificate.
  auto again = mustStart({"--sample", "2", "--new-cert", "--port", std::to_string(port)}, dir);
  ASSERT_NE(again, nullptr);
  ASSERT_NE(again->fingerprint, pinned);
  Client c = New(again->Addr(), pinned, token);
  // The message shows the first 16 characters of the fingerprint it saw, followed by an ellipsis.
  const std::string want =
      "the phone's certificate is not the one this laptop paired with (saw " + again->fingerprint.substr(0, 16) + "…)";
  auto info = c.Info(Background());
  ASSERT_FALSE(info);
  EXPECT_TRUE(Is(info.error(), ErrWrongCertificate)) << info.error().Text();
  EXPECT_NE(info.error().Text().find(want), std::string::npos) << info.error().Text();
  auto body = c.Open(Background(), kBigId, "video", 0);
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrWrongCertificate)) << body.error().Text();
  auto page = c.Assets(Background(), "", 10);
  ASSERT_FALSE(page);
  EXPECT_TRUE(Is(page.error(), ErrWrongCertificate));

  auto seen = again->Seen();
  ASSERT_TRUE(seen);
  // None of the three calls reached the phone's request log, so the token was never sent to the
  // new certificate.
  EXPECT_TRUE((*seen)["requests"].empty()) << (*seen)["requests"].dump();
  // Whereas the token itself would still be good there.
  EXPECT_TRUE(New(again->Addr(), again->fingerprint, token).Info(Background())->paired);
  again.reset();
  // The directory is removed only after the simulator has ended.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qk::phone
