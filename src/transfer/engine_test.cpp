/*
 * Drives the Engine against the phone that the fixture starts, with faults set through fault() and
 * cleared through sim_->Control. Each test starts that phone with a sample of assets, fetches
 * through engine_, and then checks the files under dest_, the history in store_, the progress in
 * reports_, the requests the phone saw, and the order of the recorded flushes. Between them the
 * tests cover copying into month folders and finding copies already safe, resuming after drops,
 * trusting a whole partial after a 416, and placing flushes before the history. They also cover
 * failures that must keep or start over the partial: mismatches, stalls, wrong ranges, a full disk
 * and malformed ids.
 */
#include "transfer/engine.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "platform/local_time.h"
#include "platform/sys_error.h"
#include "protocol/error.h"
#include "support/engine_fixture.h"
#include "support/sync_recorder.h"
#include "transfer/names.h"

namespace qk::transfer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST_F(EngineTest, CopiesVerifiesRecordsThenFindsAlready) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "6", "--seed", "11"}));
  // Reports are cleared for each asset, so the grouping by rid below sees only the reports of this
  // asset's files.
  for (const auto& [id, asset] : assets_) {
    reports_.clear();
    auto results = engine_->FetchAsset(Background(), asset);
    ASSERT_EQ(results.size(), asset.resources.size());
    for (size_t i = 0; i < results.size(); ++i) {
      const auto& r = results[i];
      const auto& res = asset.resources[i];
      // The error text is streamed only when err holds one; a kSafe result carries none.
      ASSERT_EQ(r.status, Status::kSafe) << id << " " << (r.err ? r.err->Text() : "");
      // In the month of the asset's own date, under its own name, with its bytes.
      fs::path wantDir = dest_ / MonthDir(*asset.CreatedTime());
      EXPECT_EQ(fs::path(r.path).parent_path(), wantDir);
      EXPECT_EQ(fs::path(r.path).filename(), SafeName(res.name, id, res.rid, res.mime));
      // The hash is computed again from the bytes on disk, so the result's sha256 must describe
      // the file actually placed at r.path.
      EXPECT_EQ(Sha256Hex(ReadFile(r.path)), r.sha256);
      // The history is looked up by device, asset, resource and the asset's modified text; a
      // changed modified text misses this entry, as the next test relies on.
      auto entry = store_->Safe(sim_->deviceId, id, res.rid, asset.modified);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->path, r.path);
      EXPECT_EQ(entry->created, asset.created);
      auto mtime = fs::last_write_time(r.path);
      // Both times are truncated to whole seconds, so the copy's modification time must equal the
      // asset's creation time only down to the second.
      EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime)),
                std::chrono::time_point_cast<std::chrono::seconds>(
                    std::chrono::system_clock::time_point(asset.CreatedTime()->seconds.time_since_epoch())));
    }
    // Reports per file: growing "receiving", one "verifying", then "safe".
    std::map<std::string, std::vector<Progress>> perFile;
    // push_back keeps the order of reports_, so each rid's vector is that file's reports in the
    // order they came.
    for (const auto& p : reports_) perFile[p.rid].push_back(p);
    for (const auto& [rid, ps] : perFile) {
      // At least one receiving, one verifying and one safe report must come for every file.
      ASSERT_GE(ps.size(), 3u);
      // k + 2 < size stops before the last two reports; with 5 reports, indices 0 to 2 must be
      // kReceiving with done strictly growing.
      for (size_t k = 0; k + 2 < ps.size(); ++k) {
        EXPECT_EQ(ps[k].phase, Phase::kReceiving);
        if (k) {
          EXPECT_GT(ps[k].done, ps[k - 1].done);
        }
      }
      EXPECT_EQ(ps[ps.size() - 2].phase, Phase::kVerifying);
      EXPECT_EQ(ps.back().phase, Phase::kSafe);
    }
  }
  // Once every file is safe, no partial file stays in the device's partial folder.
  EXPECT_TRUE(fs::is_empty(dest_ / ".quaylark-partial" / PartialDirName(sim_->deviceId)));

  // Already in the history: nothing is asked, nothing reported, even when the
  // copy has since gone from the laptop.
  resetSeen();
  reports_.clear();
  const auto& one = firstOfKind(1);
  // This resource is fetched once more and its copy deleted; the loop below must still get
  // kAlready, so the history alone decides, not the disk.
  auto first = engine_->Fetch(Background(), one, one.resources[0]);
  fs::remove(first.path);
  for (const auto& [id, asset] : assets_) {
    for (const auto& r : engine_->FetchAsset(Background(), asset)) EXPECT_EQ(r.status, Status::kAlready);
  }
  EXPECT_TRUE(reports_.empty());
  auto seen = sim_->Seen();
  ASSERT_TRUE(seen) << seen.error().Text();
  // Not a single request reached the phone after resetSeen: an already safe resource asks for
  // neither a hash nor a download.
  EXPECT_TRUE((*seen)["requests"].empty());
}

TEST_F(EngineTest, ChangedModifiedIsCopiedAgainIntoTheSameFile) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "4", "--seed", "12"}));
  const protocol::Asset a = firstOfKind(1);  // a copy: Relist replaces the listing
  auto first = engine_->Fetch(Background(), a, a.resources[0]);
  ASSERT_EQ(first.status, Status::kSafe);
  // The phone now gives the asset a new modified text, and relist() replaces the fixture's
  // listing, which asset(a.id) then returns.
  fault({{"modifiedChanges", {a.id}}});
  ASSERT_NO_FATAL_FAILURE(relist());
  const auto& changed = asset(a.id);
  ASSERT_NE(changed.modified, a.modified);
  auto again = engine_->Fetch(Background(), changed, changed.resources[0]);
  ASSERT_EQ(again.status, Status::kSafe);
  EXPECT_EQ(again.path, first.path);  // identical bytes reused, no "(2)"
  // One download for the first copy and one for the copy again, since the history has no entry
  // under the new modified text.
  EXPECT_EQ(downloadRequests().size(), 2u);
  // The entry is recorded under the new modified text, pointing at the same file.
  EXPECT_TRUE(store_->Safe(sim_->deviceId, a.id, a.resources[0].rid, changed.modified));
}

TEST_F(EngineTest, ResumesAfterDropAskingOnlyForTheRest) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "1", "--size", std::to_string(kBig)}));
  const auto& big = asset(kBigId);
  // The phone drops the connection once after 1 MiB, so the first fetch fails and leaves a partial
  // file.
  fault({{"drop", {{"after", 1 << 20}, {"count", 1}}}});
  auto broken = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_EQ(broken.status, Status::kFailed);
  int64_t kept = static_cast<int64_t>(fs::file_size(partialFile(big, big.resources[0])));
  EXPECT_GT(kept, 0);
  EXPECT_EQ(reports_.back().phase, Phase::kFailed);
  resetSeen();
  auto done = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_EQ(done.status, Status::kSafe) << done.err->Text();
  auto downloads = downloadRequests();
  ASSERT_EQ(downloads.size(), 1u);
  // The resume asks only for what is missing; with 1048576 bytes kept the header is
  // "bytes=1048576-" and the phone sends kBig minus that.
  EXPECT_EQ(downloads[0]["range"], "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(downloads[0]["bytesSent"], kBig - kept);
  // Once the copy is placed, its partial file is gone.
  EXPECT_FALSE(fs::exists(partialFile(big, big.resources[0])));
}

// Hashing beside the receiving gives the same hash as hashing in line, on a
// whole file and on one resumed after a drop (the kept bytes hashed first).
TEST_F(EngineTest, HashingOnASecondThreadGivesTheSameCopies) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "2", "--seed", "9", "--size", std::to_string(kBig)}));
  // With hashAsideFrom at 1, every file with bytes still to come is hashed on the second thread,
  // both sample files included.
  engine_ =
      std::make_unique<Engine>(client_, *store_, sim_->deviceId, dest_.string(), EngineOptions{.hashAsideFrom = 1});
  const auto& big = asset(kBigId);
  // The drop comes 4321 bytes past 1 MiB, so the resumed fetch starts at an offset that is not a
  // multiple of the 1 MiB buffer.
  fault({{"drop", {{"after", (1 << 20) + 4321}, {"count", 1}}}});
  ASSERT_EQ(engine_->Fetch(Background(), big, big.resources[0]).status, Status::kFailed);
  ASSERT_GT(fs::file_size(partialFile(big, big.resources[0])), 0u);
  for (const auto& [id, asset] : assets_) {
    for (const auto& r : engine_->FetchAsset(Background(), asset)) {
      ASSERT_EQ(r.status, Status::kSafe) << id << " " << (r.err ? r.err->Text() : "");
      EXPECT_EQ(Sha256Hex(ReadFile(r.path)), r.sha256);
    }
  }
}

TEST_F(EngineTest, BodyShorterThanItsTotalFailsAndTheNextFetchResumes) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "1", "--size", std::to_string(kBig)}));
  const auto& big = asset(kBigId);
  fault({{"drop", {{"after", 1 << 20}, {"count", 1}}}});
  ASSERT_EQ(engine_->Fetch(Background(), big, big.resources[0]).status, Status::kFailed);
  // The body now ends 1000 bytes short of its stated total, so the fetch fails with the counts
  // kBig − 1000 of kBig.
  fault({{"short", {{"by", 1000}, {"count", 1}}}});
  auto r = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_EQ(r.status, Status::kFailed);
  EXPECT_EQ(r.err->Text(), fmt::format("the phone sent {} of {} bytes", kBig - 1000, kBig));
  // Every byte that arrived is kept, so the third fetch resumes at kBig − 1000 and completes.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(partialFile(big, big.resources[0]))), kBig - 1000);
  auto done = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_EQ(done.status, Status::kSafe) << done.err->Text();
}

TEST_F(EngineTest, CompletePartialIsVerifiedAfter416) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "2", "--seed", "13"}));
  const auto& a = firstOfKind(1);
  const auto& res = a.resources[0];
  std::string hashPath = "/v1/assets/" + a.id + "/res/" + res.rid + "/sha256";
  // The hash request fails once with 503 after the whole body arrived, leaving a partial as large
  // as the resource.
  fault({{"status", {{"path", hashPath}, {"status", 503}, {"error", "busy"}, {"count", 1}}}});
  ASSERT_EQ(engine_->Fetch(Background(), a, res).status, Status::kFailed);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(partialFile(a, res))), *res.size);
  resetSeen();
  auto done = engine_->Fetch(Background(), a, res);
  ASSERT_EQ(done.status, Status::kSafe) << done.err->Text();
  auto downloads = downloadRequests();
  ASSERT_EQ(downloads.size(), 1u);
  // The resume asks for a range that starts at the end of the file; the phone answers 416 and the
  // engine verifies the partial as it stands.
  EXPECT_EQ(downloads[0]["status"], 416);
}

// Where path was flushed among the recorded flushes, or -1.
std::ptrdiff_t syncIndex(const std::vector<std::string>& syncs, const fs::path& path) {
  auto it = std::find(syncs.begin(), syncs.end(), path.string());
  // -1 for a path never flushed, so the ASSERT_GE checks catch a missing flush before any
  // EXPECT_LT compares positions.
  return it == syncs.end() ? -1 : it - syncs.begin();
}

TEST_F(EngineTest, APartialThePhoneCallsCompleteIsFlushedBeforeItIsTrusted) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "2", "--seed", "13"}));
  const auto& a = firstOfKind(1);
  const auto& res = a.resources[0];
  // A whole partial file that a run which died before its flush left behind:
  // its bytes are written but nobody flushed them.
  auto body = client_->Open(Background(), a.id, res.rid, 0);
  ASSERT_TRUE(body) << body.error().Text();
  std::string bytes;
  char buf[65536];
  // Read returns 0 at the end of the body; every byte before it is gathered into bytes.
  for (;;) {
    auto n = body->Read(std::span<char>(buf));
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  const fs::path partial = partialFile(a, res);
  fs::create_directories(partial.parent_path());
  // Written with an ofstream and never flushed by the test, as a dead run would leave it.
  std::ofstream(partial, std::ios::binary) << bytes;

  // The recorder is emptied so that only the flushes of this fetch are compared.
  ClearSyncs();
  auto done = engine_->Fetch(Background(), a, res);
  ASSERT_EQ(done.status, Status::kSafe) << done.err->Text();
  ASSERT_EQ(downloadRequests().back()["status"], 416);
  const auto syncs = Syncs();
  auto partialAt = syncIndex(syncs, partial);
  auto historyAt = syncIndex(syncs, fs::path(store_->Dir()) / "history.jsonl");
  ASSERT_GE(partialAt, 0) << "the partial file was never flushed";
  // The partial must reach the disk before the history file is flushed, so the history never names
  // bytes that may still be only in memory.
  EXPECT_LT(partialAt, historyAt);
}

TEST_F(EngineTest, AnIdenticalFileFoundInPlaceIsFlushedBeforeItIsRecorded) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "4", "--seed", "12"}));
  const protocol::Asset a = firstOfKind(1);
  auto first = engine_->Fetch(Background(), a, a.resources[0]);
  ASSERT_EQ(first.status, Status::kSafe);
  // A new modified text makes the engine copy it again; place then finds the
  // identical file, which may be the unflushed leftover of a dead run.
  fault({{"modifiedChanges", {a.id}}});
  ASSERT_NO_FATAL_FAILURE(relist());
  ClearSyncs();
  // asset(a.id) is the listing after relist, with the new modified text that makes the engine copy
  // again.
  auto again = engine_->Fetch(Background(), asset(a.id), a.resources[0]);
  ASSERT_EQ(again.status, Status::kSafe);
  ASSERT_EQ(again.path, first.path);
  const auto syncs = Syncs();
  auto fileAt = syncIndex(syncs, again.path);
  auto folderAt = syncIndex(syncs, fs::path(again.path).parent_path());
  auto historyAt = syncIndex(syncs, fs::path(store_->Dir()) / "history.jsonl");
  ASSERT_GE(fileAt, 0) << "the reused file was never flushed";
  ASSERT_GE(folderAt, 0) << "the reused file's folder was never flushed";
  // First the file, then its folder, then the history: each flush makes the step before it last.
  EXPECT_LT(fileAt, folderAt);
  EXPECT_LT(folderAt, historyAt);
}

TEST_F(EngineTest, AFlushThatFailsWhileTheBytesArriveFailsTheCopy) {
  // The 3 MiB file is flushed aside after each MiB, and the first of those
  // flushes fails. Linux reports such an error once, so the flush before
  // verifying succeeds: only the failure seen aside keeps the copy from being
  // called safe. The phone holds back the last MiB until that flush is done.
  engineOpts_.flushAsideEvery = 1 << 20;
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "1", "--size", std::to_string(kBig)}));
  const auto& big = asset(kBigId);
  const std::string partial = partialFile(big, big.resources[0]).string();
  // The next flush of this partial fails; the error seen later carries EIO's text.
  FailNextSyncOf(partial);
  // The phone holds back everything after 2 MiB until the faults are cleared.
  fault({{"stall", {{"after", 2 << 20}}}});
  // Fetch runs on its own thread because it blocks on the stalled phone while this thread waits
  // for the flush aside.
  auto fetching = std::async(std::launch::async, [&] { return engine_->Fetch(Background(), big, big.resources[0]); });
  // Waits up to 6000 × 10 ms, 60 seconds, for a flush of the partial to be recorded.
  for (int i = 0; i < 6000 && syncIndex(Syncs(), partial) < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(syncIndex(Syncs(), partial), 0) << "nothing was flushed while the bytes arrived";
  // Clearing the faults lets the phone send the rest, so the fetch can finish and report the
  // failure seen aside.
  ASSERT_TRUE(sim_->Control("/faults/clear", nlohmann::json::object()));
  auto failed = fetching.get();
  ASSERT_EQ(failed.status, Status::kFailed);
  EXPECT_THAT(failed.err->Text(), ::testing::HasSubstr(std::strerror(EIO)));
  // Nothing is recorded for a copy whose flush failed.
  EXPECT_FALSE(store_->Safe(sim_->deviceId, big.id, big.resources[0].rid, big.modified));
  EXPECT_EQ(reports_.back().phase, Phase::kFailed);

  // The next fetch of the same resource succeeds and its bytes match its hash.
  auto again = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_EQ(again.status, Status::kSafe) << again.err->Text();
  EXPECT_EQ(Sha256Hex(ReadFile(again.path)), again.sha256);
}

TEST_F(EngineTest, PhoneThatIgnoresTheRangeStartsOver) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "1", "--size", std::to_string(kBig)}));
  const auto& big = asset(kBigId);
  fault({{"drop", {{"after", 1 << 20}, {"count", 1}}}});
  ASSERT_EQ(engine_->Fetch(Background(), big, big.resources[0]).status, Status::kFailed);
  // The phone now answers a range request with the whole body and status 200.
  fault({{"ignoreRange", true}});
  resetSeen();
  auto done = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_EQ(done.status, Status::kSafe) << done.err->Text();
  auto downloads = downloadRequests();
  ASSERT_EQ(downloads.size(), 1u);
  // One 200 download and a matching hash: the engine wrote the whole body from 0 instead of
  // appending it to the kept bytes.
  EXPECT_EQ(downloads[0]["status"], 200);
  EXPECT_EQ(Sha256Hex(ReadFile(done.path)), done.sha256);
}

TEST_F(EngineTest, WrongRangeFailsAndKeepsThePartial) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "1", "--size", std::to_string(kBig)}));
  const auto& big = asset(kBigId);
  fault({{"drop", {{"after", 1 << 20}, {"count", 1}}}});
  ASSERT_EQ(engine_->Fetch(Background(), big, big.resources[0]).status, Status::kFailed);
  auto kept = fs::file_size(partialFile(big, big.resources[0]));
  // The phone now answers with a range that starts 5 bytes away from the one asked for.
  fault({{"rangeShift", {{"by", 5}}}});
  auto r = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_EQ(r.status, Status::kFailed);
  EXPECT_TRUE(r.err->Text().starts_with("the phone answered range ")) << r.err->Text();
  // The partial keeps exactly its earlier size: nothing from the wrong offset is appended.
  EXPECT_EQ(fs::file_size(partialFile(big, big.resources[0])), kept);
}

TEST_F(EngineTest, MismatchFailsAndAResumedCopyIsRetriedOnceFromTheStart) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "1", "--size", std::to_string(kBig)}));
  const auto& big = asset(kBigId);
  // The phone reports a wrong SHA-256 for this asset until the fault is cleared.
  fault({{"wrongHash", {{"id", big.id}}}});
  auto fresh = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_EQ(fresh.status, Status::kFailed);
  EXPECT_TRUE(Is(*fresh.err, ErrMismatch));
  EXPECT_EQ(downloadRequests().size(), 1u);  // not resumed: no retry
  // The error shows the first 12 hex digits of the laptop's hash, then an ellipsis, then the
  // phone's.
  std::string laptop = Sha256Hex(ReadFile(partialFile(big, big.resources[0])));
  EXPECT_TRUE(fresh.err->Text().starts_with("the copy does not match the phone's file (laptop " + laptop.substr(0, 12) +
                                            "…, phone "))
      << fresh.err->Text();
  // A mismatch keeps the partial file rather than deleting it.
  EXPECT_TRUE(fs::exists(partialFile(big, big.resources[0])));

  // A partial file from an earlier attempt: one restart from 0, then the mismatch.
  fs::resize_file(partialFile(big, big.resources[0]), 1000);
  resetSeen();
  auto resumed = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_EQ(resumed.status, Status::kFailed);
  EXPECT_TRUE(Is(*resumed.err, ErrMismatch));
  auto downloads = downloadRequests();
  // The resume from 1000 mismatches, one restart without a range follows, and with the fault still
  // set that mismatches too; no third download is made.
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0]["range"], "bytes=1000-");
  EXPECT_TRUE(downloads[1]["range"].is_null());

  // A resumed copy that was damaged on disk is healed by the restart.
  fault({{"wrongHash", nullptr}});
  std::fstream f(partialFile(big, big.resources[0]), std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(10);
  // Offset 10 lies inside the 2000 kept bytes, so the resume from 2000 cannot match and only the
  // restart from 0 can end kSafe.
  f.put('\x7f');
  f.close();
  fs::resize_file(partialFile(big, big.resources[0]), 2000);
  auto healed = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_EQ(healed.status, Status::kSafe) << healed.err->Text();
}

// How many of the requests the phone saw asked for path.
size_t hashRequests(const nlohmann::json& seen, const std::string& path) {
  size_t n = 0;
  // Each request whose path equals path counts once.
  for (const auto& r : seen["requests"]) n += r["path"] == path ? 1 : 0;
  return n;
}

// A retry from the start is judged against a hash asked for that retry: the
// first answer (here a wrong one, as from a file that changed on the phone
// meanwhile) says nothing about the bytes the retry gets.
TEST_F(EngineTest, EachAttemptAsksThePhoneForItsHashAgain) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "1", "--size", std::to_string(kBig)}));
  const auto& big = asset(kBigId);
  const std::string hashPath = "/v1/assets/" + big.id + "/res/" + big.resources[0].rid + "/sha256";
  // What an attempt cut short leaves: the file's first MiB. Read here without
  // the engine, whose hash question for such an attempt runs on a connection
  // of its own and could reach the phone only after the fault below is set.
  {
    auto body = client_->Open(Background(), big.id, big.resources[0].rid, 0);
    ASSERT_TRUE(body) << body.error().Text();
    // The buffer holds exactly 1 MiB, the head of the file.
    std::string head(1 << 20, '\0');
    // Read may return fewer bytes than asked, so it loops until the buffer is full; a 0 ends the
    // test, since the file is longer than 1 MiB.
    for (size_t got = 0; got < head.size();) {
      auto n = body->Read(std::span<char>(head).subspan(got));
      ASSERT_TRUE(n) << n.error().Text();
      ASSERT_GT(*n, 0u);
      got += *n;
    }
    fs::create_directories(partialFile(big, big.resources[0]).parent_path());
    std::ofstream(partialFile(big, big.resources[0]), std::ios::binary) << head;
  }

  resetSeen();
  // count 1: only the first hash answer is wrong; the answer for the restart is right.
  fault({{"wrongHash", {{"id", big.id}, {"count", 1}}}});
  auto done = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_EQ(done.status, Status::kSafe) << done.err->Text();
  auto seen = sim_->Seen();
  ASSERT_TRUE(seen);
  // Two hash requests, one for each attempt, show the second attempt did not reuse the first
  // answer.
  EXPECT_EQ(hashRequests(*seen, hashPath), 2u);
  auto downloads = downloadRequests();
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_FALSE(downloads[0]["range"].is_null());  // resumed, then
  EXPECT_TRUE(downloads[1]["range"].is_null());   // from the start
}

TEST_F(EngineTest, StalledPhoneFailsAndKeepsWhatArrived) {
  phone::Options opts;
  opts.stallLimit = 5s;  // beyond any hiccup of a loaded machine before the stall
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "1", "--size", std::to_string(kBig)}, opts));
  const auto& big = asset(kBigId);
  fault({{"stall", {{"after", 1 << 20}}}});
  auto r = engine_->Fetch(Background(), big, big.resources[0]);
  ASSERT_EQ(r.status, Status::kFailed);
  // A phone silent beyond stallLimit ends the fetch with phone::ErrStopped.
  EXPECT_TRUE(Is(*r.err, phone::ErrStopped)) << r.err->Text();
  // At least the first MiB that arrived before the stall is kept in the partial.
  EXPECT_GE(fs::file_size(partialFile(big, big.resources[0])), 1u << 20);
  ASSERT_TRUE(sim_->Control("/faults/clear", nlohmann::json::object()));
  // Once the stall is cleared, the fetch completes from what was kept.
  EXPECT_EQ(engine_->Fetch(Background(), big, big.resources[0]).status, Status::kSafe);
}

TEST_F(EngineTest, FullDiskIsRecognisable) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "1", "--size", std::to_string(kBig)}));
  fs::create_directories(dest_);
  // A 1 MiB tmpfs over dest_ is too small for the big file; without the right to mount, the test
  // is skipped.
  if (::mount("tmpfs", dest_.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  const auto& big = asset(kBigId);
  auto r = engine_->Fetch(Background(), big, big.resources[0]);
  ::umount(dest_.c_str());
  ASSERT_EQ(r.status, Status::kFailed);
  // The full disk must be recognisable from the error, through platform::IsNoSpace.
  EXPECT_TRUE(platform::IsNoSpace(*r.err)) << r.err->Text();
}

TEST_F(EngineTest, TakenNamesAndUnreadableDates) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "3", "--seed", "14"}));
  const auto& a = firstOfKind(1);
  const auto& res = a.resources[0];
  fs::path month = dest_ / MonthDir(*a.CreatedTime());
  std::string name = SafeName(res.name, a.id, res.rid, res.mime);
  // A folder already holds the plain name, so the copy is placed under the name numbered 2.
  fs::create_directories(month / name);  // a folder holds the name
  auto r = engine_->Fetch(Background(), a, res);
  ASSERT_EQ(r.status, Status::kSafe);
  EXPECT_EQ(fs::path(r.path).filename(), Numbered(name, 2));

  // Dates that do not read: the current month, file times left alone.
  protocol::Asset undated = firstOfKind(2);
  // "yesterday" does not read as a date and modified is empty, so neither can set the month or the
  // file's time.
  undated.created = "yesterday";
  undated.modified = "";
  // before is taken 5 s early, so a file time set at the fetch must come after it.
  auto before = std::chrono::system_clock::now() - 5s;
  auto u = engine_->Fetch(Background(), undated, undated.resources[0]);
  ASSERT_EQ(u.status, Status::kSafe) << u.err->Text();
  // The undated copy goes into the folder of the current local month.
  EXPECT_EQ(fs::path(u.path).parent_path(), dest_ / MonthDir(platform::LocalNow()));
  EXPECT_GT(std::chrono::file_clock::to_sys(fs::last_write_time(u.path)), before);
}

TEST_F(EngineTest, MalformedIdentifiersTouchNothing) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "1"}));
  protocol::Asset bad = assets_.begin()->second;
  // An id holding a slash is malformed and is rejected before anything is written.
  bad.id = "a/b";
  auto r = engine_->Fetch(Background(), bad, bad.resources[0]);
  ASSERT_EQ(r.status, Status::kFailed);
  EXPECT_EQ(r.err->Text(), "malformed asset \"a/b\" or resource \"" + bad.resources[0].rid + "\"");
  // dest_ stays empty: not even a folder is made for a malformed id.
  EXPECT_TRUE(fs::is_empty(dest_));
}

TEST_F(EngineTest, FetchAssetGoesOnAfterAFailure) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "3", "--seed", "15"}));
  protocol::Asset a = firstOfKind(2);
  // A resource the phone does not have is put second, between two real ones.
  a.resources.insert(a.resources.begin() + 1, protocol::Resource{"nosuch", "x.jpg", "image/jpeg", 10});
  auto results = engine_->FetchAsset(Background(), a);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].status, Status::kSafe);
  // The missing resource fails, and the third is still copied after it.
  EXPECT_EQ(results[1].status, Status::kFailed);
  EXPECT_EQ(results[2].status, Status::kSafe);
  auto* phoneErr = As<protocol::Error>(*results[1].err);
  ASSERT_NE(phoneErr, nullptr);
  // The failure is the phone's own protocol error with code "not_found".
  EXPECT_EQ(phoneErr->code, "not_found");
}

}  // namespace
}  // namespace qk::transfer
