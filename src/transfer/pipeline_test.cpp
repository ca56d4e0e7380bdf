// Overlapping fetches: results come back in the assets' order, no more than
// the window is ever in flight, each file still takes its steps in order, and
// a stop leaves nothing running.
#include "transfer/pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "transfer/engine_fixture.h"

namespace qk::transfer {
namespace {

using testing::EngineTest;
using testing::kBig;
using testing::kBigID;
using PipelineTest = EngineTest;

std::vector<protocol::Asset> Values(const std::map<std::string, protocol::Asset>& m) {
  std::vector<protocol::Asset> out;
  for (const auto& [id, a] : m) out.push_back(a);
  return out;
}

TEST_F(PipelineTest, InOrderWithinTheWindowAndEveryFileStepByStep) {
  Start({"--sample", "8", "--seed", "21"});
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> phases;  // by asset and rid
  engine_->Progress = [&](const Progress& p) {
    std::lock_guard lock(mu);
    auto& list = phases[p.Asset + "/" + p.RID];
    if (list.empty() || list.back() != p.Phase) list.push_back(p.Phase);
  };
  const auto assets = Values(assets_);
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
        EXPECT_EQ(results.size(), assets[i].Resources.size());
        for (const auto& r : results) EXPECT_EQ(r.Status, kSafe) << (r.Err ? r.Err->Text() : "");
        resources += results.size();
        return true;
      },
      {.window = 2});
  ASSERT_EQ(order.size(), assets.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(most, 2u);
  EXPECT_EQ(store_->SafeCount(sim_->device_id), resources);
  for (const auto& [file, list] : phases) {
    EXPECT_EQ(list, (std::vector<std::string>{kReceiving, kVerifying, kSafe})) << file;
  }
}

// A stop after the first asset: what was in flight is cancelled and has ended
// when FetchInOrder returns, nothing else starts, and the next run takes up
// the partial file left behind.
TEST_F(PipelineTest, AStopCancelsWhatIsInFlightAndWaitsForIt) {
  Start({"--sample", "4", "--seed", "5", "--size", std::to_string(kBig)});
  Fault({{"rate", {{"bytesPerSecond", 1 << 20}}}});
  std::vector<protocol::Asset> assets = Values(assets_);
  // The big one second, so it is in flight when the first ends.
  auto big = std::find_if(assets.begin(), assets.end(), [](const auto& a) { return a.ID == kBigID; });
  ASSERT_NE(big, assets.end());
  std::iter_swap(assets.begin() + 1, big);
  std::atomic<bool> returned = false;
  std::atomic<int> late = 0;
  std::mutex mu;
  std::condition_variable cv;
  int64_t bigBytes = 0;
  engine_->Progress = [&](const Progress& p) {
    if (returned) ++late;
    std::lock_guard lock(mu);
    if (p.Asset == kBigID && p.Phase == kReceiving) bigBytes = p.Done;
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
  EXPECT_FALSE(store_->Safe(sim_->device_id, kBigID, assets[1].Resources[0].RID, assets[1].Modified));

  ASSERT_TRUE(sim_->Control("/faults/clear", nlohmann::json::object()));
  ResetSeen();
  std::vector<FetchResult> again;
  FetchInOrder(
      *engine_, Background(), assets, 1, [](size_t) {},
      [&](size_t i, std::vector<FetchResult> results) {
        if (i == 1) again = std::move(results);
        return true;
      });
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Status, kSafe) << (again[0].Err ? again[0].Err->Text() : "");
  bool ranged = false;
  for (const auto& r : Downloads()) {
    if (r["path"].get<std::string>().find(kBigID) != std::string::npos && !r["range"].is_null()) ranged = true;
  }
  EXPECT_TRUE(ranged);
}

}  // namespace
}  // namespace qk::transfer
