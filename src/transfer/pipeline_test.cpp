// Overlapping fetches: results come back in the assets' order, no more than
// the window is ever in flight, each file still takes its steps in order, and
// a stop leaves nothing running.
#include "transfer/pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/engine_fixture.h"

namespace qk::transfer {
namespace {

using testing::EngineTest;
using testing::kBig;
using testing::kBigId;
using PipelineTest = EngineTest;

std::vector<protocol::Asset> values(const std::map<std::string, protocol::Asset>& m) {
  std::vector<protocol::Asset> out;
  for (const auto& [id, a] : m) out.push_back(a);
  return out;
}

TEST_F(PipelineTest, InOrderWithinTheWindowAndEveryFileStepByStep) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "8", "--seed", "21"}));
  std::mutex mu;
  std::map<std::string, std::vector<Phase>> phases;  // by asset and rid
  engine_->onProgress = [&](const Progress& p) {
    std::lock_guard lock(mu);
    auto& list = phases[p.asset + "/" + p.rid];
    if (list.empty() || list.back() != p.phase) list.push_back(p.phase);
  };
  const auto assets = values(assets_);
  size_t started = 0, finished = 0, most = 0, resources = 0;
  std::vector<size_t> order;
  FetchInOrder(
      *engine_, Background(), assets, 0,
      [&](size_t i) {
        EXPECT_EQ(i, started);
        ++started;
        most = std::max(most, started - finished);
      },
      [&](size_t i, std::vector<FetchResult> results) {
        order.push_back(i);
        ++finished;
        EXPECT_EQ(results.size(), assets[i].resources.size());
        for (const auto& r : results) EXPECT_EQ(r.status, Status::kSafe) << (r.err ? r.err->Text() : "");
        resources += results.size();
        return true;
      },
      {.window = 2});
  ASSERT_EQ(order.size(), assets.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(most, 2u);
  EXPECT_EQ(store_->SafeCount(sim_->deviceId), resources);
  for (const auto& [file, list] : phases) {
    EXPECT_EQ(list, (std::vector<Phase>{Phase::kReceiving, Phase::kVerifying, Phase::kSafe})) << file;
  }
}

// A stop after the first asset: what was in flight is cancelled and has ended
// when FetchInOrder returns, nothing else starts, and the next run takes up
// the partial file left behind.
TEST_F(PipelineTest, AStopCancelsWhatIsInFlightAndWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "4", "--seed", "5", "--size", std::to_string(kBig)}));
  fault({{"rate", {{"bytesPerSecond", 1 << 20}}}});
  std::vector<protocol::Asset> assets = values(assets_);
  // The big one second, so it is in flight when the first ends.
  auto big = std::find_if(assets.begin(), assets.end(), [](const auto& a) { return a.id == kBigId; });
  ASSERT_NE(big, assets.end());
  std::iter_swap(assets.begin() + 1, big);
  std::atomic<bool> returned = false;
  std::atomic<int> late = 0;
  std::mutex mu;
  std::condition_variable cv;
  int64_t bigBytes = 0;
  engine_->onProgress = [&](const Progress& p) {
    if (returned) ++late;
    std::lock_guard lock(mu);
    if (p.asset == kBigId && p.phase == Phase::kReceiving) bigBytes = p.done;
    cv.notify_all();
  };
  std::vector<size_t> started;
  FetchInOrder(
      *engine_, Background(), assets, 0, [&](size_t i) { started.push_back(i); },
      [&](size_t, std::vector<FetchResult>) {
        // Stop once the big one has bytes on disk to resume from.
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return bigBytes > 0; }));
        return false;
      },
      {.window = 2});
  returned = true;
  EXPECT_EQ(started, (std::vector<size_t>{0, 1}));
  // A fetch still running would go on reporting the bytes it receives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(late, 0);
  EXPECT_FALSE(store_->Safe(sim_->deviceId, kBigId, assets[1].resources[0].rid, assets[1].modified));

  ASSERT_TRUE(sim_->Control("/faults/clear", nlohmann::json::object()));
  resetSeen();
  std::vector<FetchResult> again;
  FetchInOrder(
      *engine_, Background(), assets, 1, [](size_t) {},
      [&](size_t i, std::vector<FetchResult> results) {
        if (i == 1) again = std::move(results);
        return true;
      });
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].status, Status::kSafe) << (again[0].err ? again[0].err->Text() : "");
  bool ranged = false;
  for (const auto& r : downloadRequests()) {
    if (r["path"].get<std::string>().find(kBigId) != std::string::npos && !r["range"].is_null()) ranged = true;
  }
  EXPECT_TRUE(ranged);
}

}  // namespace
}  // namespace qk::transfer
