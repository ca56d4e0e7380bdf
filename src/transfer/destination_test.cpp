// The engine never makes the destination folder itself: a destination on a
// drive that was unplugged must not be stood in for by a fresh folder on the
// laptop's own disk, where copies would be recorded safe in a place nobody
// knows about.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "transfer/engine.h"

namespace qk::transfer {
namespace {

using namespace testing;

TEST_F(EngineTest, AMissingOrNonFolderDestinationFailsAndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "1", "--seed", "21"}));
  const auto& a = firstOfKind(1);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "not a folder"; }},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest_);
    c.make(dest_);
    resetSeen();
    auto r = engine_->Fetch(Background(), a, a.resources[0]);
    ASSERT_EQ(r.status, Status::kFailed);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(Is(*r.err, ErrNoDestination)) << r.err->Text();
    EXPECT_EQ(fs::is_directory(dest_), false);
    EXPECT_FALSE(fs::exists(root_ / "gone"));
    EXPECT_TRUE(downloadRequests().empty());
    EXPECT_FALSE(store_->Safe(sim_->deviceId, a.id, a.resources[0].rid, a.modified));
  }
  // Once the folder is back, the same fetch works.
  fs::remove_all(dest_);
  fs::create_directory(dest_);
  EXPECT_EQ(engine_->Fetch(Background(), a, a.resources[0]).status, Status::kSafe);
}

TEST_F(EngineTest, ADestinationThatVanishesDuringAFetchIsNotMadeAgain) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "1", "--size", std::to_string(kBig)}));
  const auto& big = asset(kBigId);
  bool removed = false;
  engine_->onProgress = [&](const Progress& p) {
    if (p.phase == Phase::kReceiving && !removed) {
      removed = true;
      fs::remove_all(dest_);  // the drive is unplugged mid-file
    }
  };
  auto r = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_TRUE(removed);
  ASSERT_EQ(r.status, Status::kFailed);
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_FALSE(store_->Safe(sim_->deviceId, big.id, big.resources[0].rid, big.modified));

  // The next fetch refuses at once rather than making the folder again.
  auto next = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_EQ(next.status, Status::kFailed);
  EXPECT_TRUE(Is(*next.err, ErrNoDestination)) << next.err->Text();
  EXPECT_FALSE(fs::exists(dest_));
}

}  // namespace
}  // namespace qk::transfer
