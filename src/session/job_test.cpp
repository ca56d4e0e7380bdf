// The transfer job against the simulator: events, marks, pause and resume,
// the stops, and a destination that goes away.
#include <sys/mount.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/file_faults.h"
#include "support/session_fixture.h"

namespace qk::session::testing {
namespace {

class JobTest : public SessionTest {
 protected:
  // A library of 8 sample items (one without sizes) and big items of size
  // bytes each, listed and ready to move; events only at changes of state
  // unless every is given.
  void ready(std::vector<std::string> bigs = {}, std::chrono::milliseconds every = std::chrono::hours(1)) {
    std::vector<std::string> args = {"--sample", "8", "--seed", "1"};
    for (auto& b : bigs) args.insert(args.end(), {"--size", b});
    ASSERT_NO_FATAL_FAILURE(startSim(args));
    Options opts;
    opts.emitEvery = every;
    makeSession(opts);
    ASSERT_NO_FATAL_FAILURE(pairOpenList());
  }

  std::string bigId() {
    for (const auto& i : items_) {
      if (i.id.starts_with("BIG")) return i.id;
    }
    return "";
  }

  // Waits for a running snapshot with some bytes of the current asset.
  bool waitBytes() {
    return waitEvents([](const auto& evs) {
      for (const auto& [name, ev] : evs) {
        if (name != "transfer") continue;
        const auto& p = std::get<Progress>(ev);
        if (p.state == JobState::kRunning && p.bytesDone > 0) return true;
      }
      return false;
    });
  }

  // Every mark handed over, by asset, in order; snapshots from events and from
  // Progress together.
  std::map<std::string, std::vector<Mark>> marks(const std::vector<Progress>& snaps) {
    std::map<std::string, std::vector<Mark>> out;
    for (const auto& p : snaps) {
      for (const auto& [id, m] : p.marks) out[id].push_back(m);
    }
    return out;
  }

  size_t historyCount() { return store_->SafeCount(id_); }
};

TEST_F(JobTest, EventsAtChangesOfStateCarryEveryMarkOnce) {
  ASSERT_NO_FATAL_FAILURE(ready());
  EXPECT_FALSE(session_->Progress());  // before any Start: null
  const auto ids = itemIds(0, 8);
  std::vector<std::string> reversed(ids.rbegin(), ids.rend());
  ASSERT_TRUE(session_->Start(id_, reversed));
  auto end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kVerified);
  EXPECT_EQ(end->done, 8);
  EXPECT_EQ(end->total, 8);
  EXPECT_EQ(end->bytesTotal, 0);  // one item has no sizes
  EXPECT_GT(end->bytesDone, 0);
  EXPECT_EQ(end->file, "");
  EXPECT_EQ(end->speed, 0);
  ASSERT_TRUE(end->safe);
  EXPECT_EQ(*end->safe, ids);  // oldest first, whatever the order asked
  EXPECT_TRUE(end->failed.empty());
  EXPECT_EQ(end->failedCount, 0);
  EXPECT_FALSE(end->error);

  // Only the forced events went out: the start, each asset's start, the end;
  // numbered one after the other, each mark in exactly one of them.
  auto events = transferEvents();
  ASSERT_EQ(events.size(), 1u + 8u + 1u);
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, static_cast<int64_t>(i + 1));
  for (const auto& [id, marks] : marks(events)) {
    EXPECT_EQ(marks, (std::vector<Mark>{Mark::kSending, Mark::kVerified})) << id;
  }
  EXPECT_EQ(marks(events).size(), 8u);
  // Whoever asks gets every mark as it stands, as often as they ask, and the
  // number of the last event.
  for (int i = 0; i < 2; ++i) {
    auto last = session_->Progress();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->seq, 10);
    ASSERT_EQ(last->marks.size(), 8u);
    for (const auto& [id, mark] : last->marks) EXPECT_EQ(mark, Mark::kVerified) << id;
  }
  EXPECT_EQ(historyCount(), 12u);  // every resource once
  EXPECT_EQ(copiedFiles(), 12u);

  // Everything is safe now: a second job copies nothing and verifies all.
  ASSERT_NO_FATAL_FAILURE(list());
  for (const auto& i : items_) EXPECT_TRUE(i.safe) << i.id;
  resetSeen();
  clearEvents();
  ASSERT_TRUE(session_->Start(id_, ids));
  end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kVerified);
  EXPECT_EQ(requests("/res/"), 0u);
  EXPECT_EQ(copiedFiles(), 12u);
  auto summary = session_->Summary(id_);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->notSafe);
  EXPECT_EQ(summary->safeUpTo, items_.back().created);
}

// A page that asks for the progress (a second page opening, say) takes
// nothing from the events that every other page follows.
TEST_F(JobTest, AskingForTheProgressTakesNoMarkFromTheEvents) {
  ASSERT_NO_FATAL_FAILURE(ready());
  const auto ids = itemIds(0, 3);
  fault({{"stall", {{"id", ids[1]}, {"after", 1}}}});
  ASSERT_TRUE(session_->Start(id_, ids));
  // The first asset is verified while the second stalls: its mark waits for
  // the next event, which only the end of the job will make.
  std::optional<Progress> mid;
  for (int i = 0; i < 6000; ++i) {
    mid = session_->Progress();
    ASSERT_TRUE(mid);
    if (mid->marks.contains(ids[0]) && mid->marks.at(ids[0]) == Mark::kVerified) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(mid->marks.at(ids[0]), Mark::kVerified);
  EXPECT_EQ(mid->marks.at(ids[1]), Mark::kSending);
  EXPECT_EQ(mid->state, JobState::kRunning);
  EXPECT_EQ(mid->seq, static_cast<int64_t>(transferEvents().size()));
  ASSERT_TRUE(sim_->Control("/faults/clear", nlohmann::json::object()));
  auto end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kVerified);
  for (const auto& id : ids) {
    EXPECT_EQ(marks(transferEvents())[id], (std::vector<Mark>{Mark::kSending, Mark::kVerified})) << id;
  }
}

TEST_F(JobTest, ProgressBetweenStatesAndTheSpeed) {
  ASSERT_NO_FATAL_FAILURE(ready({"2M"}, std::chrono::milliseconds(0)));
  fault({{"rate", {{"bytesPerSecond", 1 << 20}}}});
  const std::string big = bigId();
  const std::string name = findItem(items_, big)->name;
  ASSERT_TRUE(session_->Start(id_, {big}));
  auto end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kVerified);
  EXPECT_EQ(end->bytesDone, 2 << 20);
  EXPECT_EQ(end->bytesTotal, 2 << 20);
  auto events = transferEvents();
  // The engine's reports went out too, not only the three changes of state.
  EXPECT_GT(events.size(), 3u);
  bool sawSpeed = false;
  int64_t lastBytes = 0;
  for (const auto& p : events) {
    EXPECT_GE(p.bytesDone, lastBytes);
    lastBytes = p.bytesDone;
    if (p.state == JobState::kRunning) {
      // Empty only in the job's first event, before the asset begins.
      if (!p.file.empty()) {
        EXPECT_EQ(p.file, name);
      }
      sawSpeed = sawSpeed || p.speed > 0;
    } else {
      EXPECT_EQ(p.speed, 0);
    }
  }
  EXPECT_TRUE(sawSpeed);
  EXPECT_EQ(marks(events)[big], (std::vector<Mark>{Mark::kSending, Mark::kVerified}));
}

TEST_F(JobTest, PauseAndResume) {
  ASSERT_NO_FATAL_FAILURE(ready({"3M"}, std::chrono::milliseconds(0)));
  EXPECT_EQ(session_->Pause().error().Text(), "no_transfer");
  EXPECT_EQ(session_->Resume().error().Text(), "no_transfer");
  EXPECT_EQ(session_->Start(id_, {}).error().Text(), "nothing_to_move");
  fault({{"rate", {{"bytesPerSecond", 512 << 10}}}});
  const std::string big = bigId();
  ASSERT_TRUE(session_->Start(id_, {items_[0].id, big}));
  ASSERT_TRUE(waitEvents([&](const auto& evs) {
    for (const auto& [name, ev] : evs) {
      const auto& p = std::get<Progress>(ev);
      if (p.state == JobState::kRunning && p.done == 1 && p.bytesDone > items_[0].size) return true;
    }
    return false;
  }));
  EXPECT_EQ(session_->Start(id_, {items_[1].id}).error().Text(), "busy");
  EXPECT_EQ(session_->Start(id_, {}).error().Text(), "nothing_to_move");  // even while running
  EXPECT_EQ(session_->Resume().error().Text(), "no_transfer");
  ASSERT_TRUE(session_->Pause());
  // Pause returned after the last event went out.
  auto events = transferEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().state, JobState::kPaused);
  EXPECT_FALSE(events.back().error);
  EXPECT_EQ(events.back().marks.at(big), Mark::kCleared);
  auto p = session_->Progress();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state, JobState::kPaused);
  EXPECT_EQ(p->done, 1);
  EXPECT_EQ(p->file, "");
  EXPECT_FALSE(p->error);
  EXPECT_EQ(historyCount(), 1u);

  fault({{"rate", false}});
  resetSeen();
  clearEvents();
  ASSERT_TRUE(session_->Resume());
  auto end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kVerified);
  EXPECT_EQ(end->done, 2);
  EXPECT_EQ(*end->safe, (std::vector<std::string>{items_[0].id, big}));
  // The big file went on from the bytes already on disk.
  auto seen = sim_->Seen();
  ASSERT_TRUE(seen);
  bool ranged = false;
  for (const auto& r : (*seen)["requests"]) {
    if (r["path"].get<std::string>().find(big + "/res/") != std::string::npos && !r["range"].is_null()) ranged = true;
  }
  EXPECT_TRUE(ranged);
  EXPECT_EQ(session_->Resume().error().Text(), "no_transfer");  // verified
  EXPECT_EQ(session_->Pause().error().Text(), "no_transfer");
}

TEST_F(JobTest, AMismatchFailsItsAssetAndResumeRetriesOnlyTheFailed) {
  ASSERT_NO_FATAL_FAILURE(ready());
  fault({{"wrongHash", {{"id", items_[1].id}}}});
  ASSERT_TRUE(session_->Start(id_, itemIds(0, 3)));
  auto end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kFailed);
  EXPECT_EQ(end->failed, (std::vector<std::string>{items_[1].id}));
  EXPECT_EQ(*end->safe, (std::vector<std::string>{items_[0].id, items_[2].id}));
  fault({{"wrongHash", false}});
  clearEvents();
  ASSERT_TRUE(session_->Resume());
  end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kVerified);
  EXPECT_EQ(end->total, 1);
  EXPECT_EQ(*end->safe, (std::vector<std::string>{items_[1].id}));
  EXPECT_EQ(end->bytesTotal, items_[1].size);
}

TEST_F(JobTest, StopsWhenThePhoneNoLongerAcceptsThisLaptop) {
  ASSERT_NO_FATAL_FAILURE(ready());
  fault({{"revokeTokens", true}});
  ASSERT_TRUE(session_->Start(id_, itemIds(0, 2)));
  auto end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kPaused);
  EXPECT_EQ(end->error, Code::kNotPaired);
  EXPECT_EQ(end->done, 0);
  EXPECT_EQ(end->marks.at(items_[0].id), Mark::kCleared);
  EXPECT_EQ(ToJSON(*end)["error"], "not_paired");
  fault({{"revokeTokens", false}});
  clearEvents();
  ASSERT_TRUE(session_->Resume());
  end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kVerified);
  EXPECT_FALSE(end->error);
}

TEST_F(JobTest, FreeSpaceCheckCountsOnlyWhatIsNotSafeYet) {
  ASSERT_NO_FATAL_FAILURE(ready());
  ASSERT_TRUE(session_->Start(id_, {items_[0].id}));
  ASSERT_TRUE(waitJobEnd());
  const int64_t needed = items_[1].size;  // items_[0] is safe now
  int64_t answer = needed - 10;
  session_->FreeSpace = [&](const std::string&) -> Result<int64_t> { return answer; };
  EXPECT_EQ(session_->Start(id_, {items_[0].id, items_[1].id}).error().Text(), "disk_full");
  answer = needed;
  clearEvents();
  ASSERT_TRUE(session_->Start(id_, {items_[0].id, items_[1].id}));
  ASSERT_TRUE(waitJobEnd());
  // A check that cannot be made does not stop the job.
  session_->FreeSpace = [](const std::string&) -> Result<int64_t> { return Fail(NewError("no answer")); };
  clearEvents();
  ASSERT_TRUE(session_->Start(id_, {items_[2].id}));
  auto end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kVerified);
}

TEST_F(JobTest, StopsWhenTheDiskFillsUp) {
  ASSERT_NO_FATAL_FAILURE(ready({"1M"}));
  const fs::path small = root_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a small tmpfs";
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  ASSERT_TRUE(session_->SetDestination(id_, small.string()));
  session_->FreeSpace = [](const std::string&) -> Result<int64_t> { return int64_t{1} << 40; };
  const std::string big = bigId();
  ASSERT_TRUE(session_->Start(id_, {items_[0].id, big}));
  auto end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kPaused);
  EXPECT_EQ(end->error, Code::kDiskFull);
  EXPECT_EQ(end->marks.at(big), Mark::kCleared);
  // The small item downloads beside the big one, so it may finish or lose its
  // space to it; either way it is verified and counted, or cleared for a retry.
  int64_t verified = 0;
  for (const auto& [id, mark] : end->marks) {
    EXPECT_TRUE(mark == Mark::kVerified || mark == Mark::kCleared) << id;
    if (mark == Mark::kVerified) ++verified;
  }
  EXPECT_EQ(end->done, verified);
}

// A disk that fails says so in many ways; wherever a file of the laptop fails
// (the destination's or the settings folder's), the job stops with "disk", and
// never tells the user to move closer to the phone.
TEST_F(JobTest, AFailingDiskStopsTheJobWithDisk) {
  struct Case {
    const char* what;
    test::FileOp op;
    std::string part;  // of the failing file's path
    int err;
    Code want;
  };
  ASSERT_NO_FATAL_FAILURE(ready());
  const std::string partial = "/.quaylark-partial/";
  const std::string placed = dest_.string() + "/";
  const Case cases[] = {
      {"a write of the copy", test::FileOp::kWrite, partial, EIO, Code::kDisk},
      {"a flush of the copy", test::FileOp::kSync, partial, EIO, Code::kDisk},
      {"the rename into place", test::FileOp::kRename, placed, EIO, Code::kDisk},
      {"a file too large", test::FileOp::kWrite, partial, EFBIG, Code::kDisk},
      {"a read-only drive", test::FileOp::kRename, placed, EROFS, Code::kDisk},
      {"a write of the history", test::FileOp::kWrite, "history.jsonl", EIO, Code::kDisk},
      {"a flush of the history", test::FileOp::kSync, "history.jsonl", EIO, Code::kDisk},
      {"no space", test::FileOp::kWrite, partial, ENOSPC, Code::kDiskFull},
  };
  size_t asset = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clearEvents();
    const std::string id = items_[asset++].id;
    test::FailNextFileOp(c.op, c.part, c.err);
    ASSERT_TRUE(session_->Start(id_, {id}));
    auto end = waitJobEnd();
    EXPECT_TRUE(test::ClearFileFault());
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, JobState::kPaused);
    EXPECT_EQ(end->error, c.want);
    // Once the disk answers again the same job goes on from that item.
    clearEvents();
    ASSERT_TRUE(session_->Resume());
    end = waitJobEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, JobState::kVerified);
  }
}

TEST_F(JobTest, ForgetWhileRunningIsBusy) {
  ASSERT_NO_FATAL_FAILURE(ready({"2M"}, std::chrono::milliseconds(0)));
  fault({{"rate", {{"bytesPerSecond", 256 << 10}}}});
  ASSERT_TRUE(session_->Start(id_, {bigId()}));
  ASSERT_TRUE(waitBytes());
  EXPECT_EQ(session_->Forget(id_).error().Text(), "busy");
  EXPECT_TRUE(store_->Device(id_));
  auto phones = session_->Phones();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_TRUE(phones[0].online);
  ASSERT_TRUE(session_->Pause());
  ASSERT_TRUE(session_->Forget(id_));
  EXPECT_FALSE(store_->Device(id_));
  EXPECT_EQ(session_->Resume().error().Text(), "unknown_phone");
  EXPECT_TRUE(session_->Phones().empty());
}

// A destination on a drive that is unplugged: the copies must never land in a
// folder made again on the internal disk.
TEST_F(JobTest, ADestinationThatIsGoneIsNeverMadeAgain) {
  ASSERT_NO_FATAL_FAILURE(ready({"3M"}, std::chrono::milliseconds(0)));
  // Gone before Start.
  fs::remove_all(dest_);
  resetSeen();
  auto refused = session_->Start(id_, itemIds(0, 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "no_destination");
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_EQ(requests("/res/"), 0u);
  EXPECT_FALSE(session_->Progress());

  // Gone while the job runs: it stops with "disk" and records nothing for the
  // file in flight.
  fs::create_directories(dest_);
  fault({{"rate", {{"bytesPerSecond", 512 << 10}}}});
  const std::string big = bigId();
  ASSERT_TRUE(session_->Start(id_, {items_[0].id, big, items_[7].id}));
  ASSERT_TRUE(waitEvents([&](const auto& evs) {
    for (const auto& [name, ev] : evs) {
      const auto& p = std::get<Progress>(ev);
      if (p.state == JobState::kRunning && p.done == 2 && p.bytesDone > items_[0].size + items_[7].size) return true;
    }
    return false;
  }));
  fs::remove_all(dest_);
  fault({{"rate", false}});
  auto end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kPaused);
  EXPECT_EQ(end->error, Code::kDisk);
  EXPECT_EQ(end->done, 2);
  EXPECT_EQ(end->marks.at(big), Mark::kCleared);
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_EQ(store_->SafeAssets(id_).count(big), 0u);
  EXPECT_EQ(historyCount(), 2u);

  // Back again: Resume goes on where it stopped, and every copy is verified once.
  fs::create_directories(dest_);
  clearEvents();
  ASSERT_TRUE(session_->Resume());
  end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kVerified);
  EXPECT_EQ(end->done, 3);
  EXPECT_EQ(*end->safe, (std::vector<std::string>{items_[0].id, items_[7].id, big}));
  EXPECT_EQ(historyCount(), 3u);
  EXPECT_EQ(store_->SafeAssets(id_).at(big).size(), 1u);
  EXPECT_EQ(copiedFiles(), 1u);  // the earlier copies went with the old folder
}

// A phone that answers 404 for each of 20,000 selected assets (2,000 under a
// sanitizer). Every event carries what changed since the one before, so their
// total grows with the assets, not with their square; and an event being
// handed on (here held in the emitter) keeps no call waiting.
class HostileJob : public SessionTest {
 protected:
  struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    int64_t bytes = 0;  // of every "transfer" event's JSON text
    int64_t events = 0;
    size_t biggest = 0;  // the largest while the job ran
    std::optional<Progress> last;
    bool hold = false;  // the next event waits in the emitter until cleared
    bool holding = false;
  };
  Sink sink_;
};

TEST_F(HostileJob, TwentyThousandFailuresKeepEventsSmallAndCallsAnswering) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Under a sanitizer each request costs several times as much; a tenth still
  // shows every race and keeps the run to about a minute.
  constexpr int kAssets = 2000;
#else
  constexpr int kAssets = 20000;
#endif
  // Per asset: its start's event (about 300 bytes, its identifier and mark
  // among them) and its identifier once more in the final list of failures;
  // measured 340 bytes an asset. Every event copying that list instead makes
  // gigabytes.
  constexpr int64_t kBoundPerAsset = 512;
  ASSERT_NO_FATAL_FAILURE(startSim({"--plain", std::to_string(kAssets), "--seed", "1"}));
  session_ = Session::New(*store_, "test laptop", [this](std::string_view name, const Event& ev) {
    if (name != "transfer") return;
    const std::string json = ToJSON(ev).dump();
    std::unique_lock lock(sink_.mu);
    sink_.bytes += static_cast<int64_t>(json.size());
    ++sink_.events;
    sink_.last = std::get<Progress>(ev);
    if (sink_.last->state == JobState::kRunning) sink_.biggest = std::max(sink_.biggest, json.size());
    if (sink_.hold) {
      sink_.holding = true;
      sink_.cv.notify_all();
      sink_.cv.wait(lock, [&] { return !sink_.hold; });
      sink_.holding = false;
    }
    sink_.cv.notify_all();
  });
  session_->FreeSpace = [](const std::string&) -> Result<int64_t> { return int64_t{1} << 40; };
  ASSERT_NO_FATAL_FAILURE(pairOpenList());
  ASSERT_EQ(items_.size(), static_cast<size_t>(kAssets));
  fault({{"status", {{"prefix", "/v1/assets/"}, {"status", 404}, {"error", "not_found"}}}});
  ASSERT_TRUE(session_->Start(id_, itemIds(0, kAssets)));

  // Mid-run, an event is held while it is being handed on.
  struct Release {
    Sink& s;
    ~Release() {
      std::lock_guard lock(s.mu);
      s.hold = false;
      s.cv.notify_all();
    }
  };
  std::optional<Release> release;
  {
    std::unique_lock lock(sink_.mu);
    ASSERT_TRUE(sink_.cv.wait_for(lock, 300s, [&] { return sink_.last && sink_.last->done >= 100; }));
    sink_.hold = true;
    release.emplace(sink_);
    ASSERT_TRUE(sink_.cv.wait_for(lock, 300s, [&] { return sink_.holding; }));
  }
  auto phones = std::async(std::launch::async, [&] { return session_->Phones(); });
  auto progress = std::async(std::launch::async, [&] { return session_->Progress(); });
  // Generous: only a call stuck behind the held event runs out.
  const bool answered =
      phones.wait_for(60s) == std::future_status::ready && progress.wait_for(60s) == std::future_status::ready;
  release.reset();
  ASSERT_TRUE(answered);
  EXPECT_EQ(phones.get().size(), 1u);
  auto mid = progress.get();
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->state, JobState::kRunning);
  EXPECT_GE(mid->failedCount, 100);
  // For the record, not a limit: how long a call takes while the job runs.
  Clock::duration slowest{};
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    session_->Phones();
    slowest = std::max(slowest, Clock::now() - t0);
    std::this_thread::sleep_for(5ms);
  }

  std::unique_lock lock(sink_.mu);
  ASSERT_TRUE(sink_.cv.wait_for(lock, 1200s, [&] { return sink_.last && sink_.last->state != JobState::kRunning; }));
  EXPECT_EQ(sink_.last->state, JobState::kFailed);
  EXPECT_EQ(sink_.last->failedCount, kAssets);
  EXPECT_EQ(sink_.last->failed.size(), static_cast<size_t>(kAssets));
  EXPECT_LT(sink_.bytes, kAssets * kBoundPerAsset);
  EXPECT_LT(sink_.biggest, 4096u);
  std::printf(
      "%lld transfer events, %lld bytes in all, the largest while running %zu bytes; the slowest of 200 "
      "Phones calls during the job took %.2f ms\n",
      static_cast<long long>(sink_.events), static_cast<long long>(sink_.bytes), sink_.biggest,
      std::chrono::duration<double, std::milli>(slowest).count());
}

}  // namespace
}  // namespace qk::session::testing
