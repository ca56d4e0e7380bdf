// Transfers, listings, thumbnails and deletions at once, for the thread
// sanitizer to look at (the tsan preset runs this with the rest).
#include <thread>

#include "session/json.h"
#include "support/session_fixture.h"

namespace qk::session::testing {
namespace {

// Listings, thumbnails, deletions and status reads each run on their own thread while a second
// transfer is in progress.
TEST_F(SessionTest, TransfersListingsThumbnailsAndDeletionsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--sample", "24", "--seed", "3"}));
  Options opts;
  // With a zero interval the throttle check never holds events back, so more events race with the
  // work.
  opts.emitEvery = std::chrono::milliseconds(0);
  makeSession(opts);
  ASSERT_NO_FATAL_FAILURE(pairOpenList());
  ASSERT_EQ(items_.size(), 24u);
  // The first eight are moved and verified beforehand, so the deleting thread has assets the
  // history proves safe.
  ASSERT_TRUE(session_->Start(id_, itemIds(0, 8)));
  ASSERT_TRUE(waitJobEnd());
  clearEvents();
  // The two sets are disjoint: items 8 to 23 are transferred while items 0 to 7 are deleted.
  const auto moving = itemIds(8, 24);
  const auto doomed = itemIds(0, 8);

  ASSERT_TRUE(session_->Start(id_, moving));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> work;
  work.emplace_back([&] {
    for (int i = 0; i < 8 && !stop; ++i) {
      auto listed = session_->Library(Background(), id_);
      EXPECT_TRUE(listed) << listed.error().Text();
    }
  });
  work.emplace_back([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      // The index wraps with modulo, cycling through the 24 listed items.
      auto t = session_->Thumb(Background(), id_, items_[static_cast<size_t>(i) % items_.size()].id, 64);
      if (!t) continue;  // a deleted asset whose thumbnail is not kept yet
      char buf[4096];
      while (true) {
        auto n = t->Read(buf);
        // A read error or zero bytes ends the stream.
        if (!n || *n == 0) break;
      }
    }
  });
  work.emplace_back([&] {
    // Two deletions of four assets each, one after the other on this thread; each must report all
    // four deleted.
    auto first = session_->Delete(Background(), id_, {doomed.begin(), doomed.begin() + 4});
    EXPECT_FALSE(first.err) << first.err->Text();
    EXPECT_EQ(first.result.deleted.value_or(std::vector<std::string>{}).size(), 4u) << ToJSON(first.result).dump();
    auto second = session_->Delete(Background(), id_, {doomed.begin() + 4, doomed.end()});
    EXPECT_FALSE(second.err) << second.err->Text();
    EXPECT_EQ(second.result.deleted.value_or(std::vector<std::string>{}).size(), 4u) << ToJSON(second.result).dump();
  });
  work.emplace_back([&] {
    while (!stop) {
      (void)session_->Phones();
      (void)session_->Progress();
      (void)session_->Summary(id_);
      std::this_thread::sleep_for(5ms);
    }
  });
  // A long timeout, since the transfer competes with every other thread.
  auto end = waitJobEnd(std::chrono::seconds(120));
  // The deleting thread is joined before stop is set so that both deletions finish; clearing the
  // vector then joins the other threads, which see stop.
  work[2].join();
  stop = true;
  work.clear();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kVerified);
  // 16 is the size of moving.
  EXPECT_EQ(end->done, 16);
  for (const auto& id : doomed) EXPECT_TRUE(store_->GoneFrom(id_, id)) << id;
  session_->Close();
}

}  // namespace
}  // namespace qk::session::testing
