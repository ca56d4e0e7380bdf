#include "transfer/engine.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "platform/local_time.h"
#include "platform/sys_error.h"
#include "protocol/error.h"
#include "transfer/engine_fixture.h"
#include "transfer/names.h"
#include "transfer/sync_recorder.h"

namespace qk::transfer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST_F(EngineTest, CopiesVerifiesRecordsThenFindsAlready) {
  Start({"--sample", "6", "--seed", "11"});
  for (const auto& [id, asset] : assets_) {
    reports_.clear();
    auto results = engine_->FetchAsset(Background(), asset);
    ASSERT_EQ(results.size(), asset.Resources.size());
    for (size_t i = 0; i < results.size(); ++i) {
      const auto& r = results[i];
      const auto& res = asset.Resources[i];
      ASSERT_EQ(r.Status, kSafe) << id << " " << (r.Err ? r.Err->Text() : "");
      // In the month of the asset's own date, under its own name, with its bytes.
      fs::path want_dir = dest_ / monthDir(*asset.CreatedTime());
      EXPECT_EQ(fs::path(r.Path).parent_path(), want_dir);
      EXPECT_EQ(fs::path(r.Path).filename(), SafeName(res.Name, id, res.RID, res.MIME));
      EXPECT_EQ(Sha256Hex(ReadFile(r.Path)), r.SHA256);
      auto entry = store_->Safe(sim_->device_id, id, res.RID, asset.Modified);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->path, r.Path);
      EXPECT_EQ(entry->created, asset.Created);
      auto mtime = fs::last_write_time(r.Path);
      EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime)),
                std::chrono::time_point_cast<std::chrono::seconds>(
                    std::chrono::system_clock::time_point(asset.CreatedTime()->seconds.time_since_epoch())));
    }
    // Reports per file: growing "receiving", one "verifying", then "safe".
    std::map<std::string, std::vector<Progress>> per_file;
    for (const auto& p : reports_) per_file[p.RID].push_back(p);
    for (const auto& [rid, ps] : per_file) {
      ASSERT_GE(ps.size(), 3u);
      for (size_t k = 0; k + 2 < ps.size(); ++k) {
        EXPECT_EQ(ps[k].Phase, kReceiving);
        if (k) {
          EXPECT_GT(ps[k].Done, ps[k - 1].Done);
        }
      }
      EXPECT_EQ(ps[ps.size() - 2].Phase, kVerifying);
      EXPECT_EQ(ps.back().Phase, kSafe);
    }
  }
  EXPECT_TRUE(fs::is_empty(dest_ / ".quaylark-partial" / partialDirName(sim_->device_id)));

  // Already in the history: nothing is asked, nothing reported, even when the
  // copy has since gone from the laptop.
  ResetSeen();
  reports_.clear();
  const auto& one = FirstOfKind(1);
  auto first = engine_->Fetch(Background(), one, one.Resources[0]);
  fs::remove(first.Path);
  for (const auto& [id, asset] : assets_) {
    for (const auto& r : engine_->FetchAsset(Background(), asset)) EXPECT_EQ(r.Status, kAlready);
  }
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE((*sim_->Seen())["requests"].empty());
}

TEST_F(EngineTest, ChangedModifiedIsCopiedAgainIntoTheSameFile) {
  Start({"--sample", "4", "--seed", "12"});
  const protocol::Asset a = FirstOfKind(1);  // a copy: Relist replaces the listing
  auto first = engine_->Fetch(Background(), a, a.Resources[0]);
  ASSERT_EQ(first.Status, kSafe);
  Fault({{"modifiedChanges", {a.ID}}});
  Relist();
  const auto& changed = Asset(a.ID);
  ASSERT_NE(changed.Modified, a.Modified);
  auto again = engine_->Fetch(Background(), changed, changed.Resources[0]);
  ASSERT_EQ(again.Status, kSafe);
  EXPECT_EQ(again.Path, first.Path);  // identical bytes reused, no "(2)"
  EXPECT_EQ(Downloads().size(), 2u);
  EXPECT_TRUE(store_->Safe(sim_->device_id, a.ID, a.Resources[0].RID, changed.Modified));
}

TEST_F(EngineTest, ResumesAfterDropAskingOnlyForTheRest) {
  Start({"--sample", "1", "--size", std::to_string(kBig)});
  const auto& big = Asset(kBigID);
  Fault({{"drop", {{"after", 1 << 20}, {"count", 1}}}});
  auto broken = engine_->Fetch(Background(), big, big.Resources[0]);
  ASSERT_EQ(broken.Status, kFailed);
  int64_t kept = static_cast<int64_t>(fs::file_size(PartialFile(big, big.Resources[0])));
  EXPECT_GT(kept, 0);
  EXPECT_EQ(reports_.back().Phase, kFailed);
  ResetSeen();
  auto done = engine_->Fetch(Background(), big, big.Resources[0]);
  ASSERT_EQ(done.Status, kSafe) << done.Err->Text();
  auto downloads = Downloads();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["range"], "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(downloads[0]["bytesSent"], kBig - kept);
  EXPECT_FALSE(fs::exists(PartialFile(big, big.Resources[0])));
}

// Hashing beside the receiving gives the same hash as hashing in line, on a
// whole file and on one resumed after a drop (the kept bytes hashed first).
TEST_F(EngineTest, HashingOnASecondThreadGivesTheSameCopies) {
  Start({"--sample", "2", "--seed", "9", "--size", std::to_string(kBig)});
  engine_ =
      std::make_unique<Engine>(client_, *store_, sim_->device_id, dest_.string(), EngineOptions{.hashAsideFrom = 1});
  const auto& big = Asset(kBigID);
  Fault({{"drop", {{"after", (1 << 20) + 4321}, {"count", 1}}}});
  ASSERT_EQ(engine_->Fetch(Background(), big, big.Resources[0]).Status, kFailed);
  ASSERT_GT(fs::file_size(PartialFile(big, big.Resources[0])), 0u);
  for (const auto& [id, asset] : assets_) {
    for (const auto& r : engine_->FetchAsset(Background(), asset)) {
      ASSERT_EQ(r.Status, kSafe) << id << " " << (r.Err ? r.Err->Text() : "");
      EXPECT_EQ(Sha256Hex(ReadFile(r.Path)), r.SHA256);
    }
  }
}

TEST_F(EngineTest, BodyShorterThanItsTotalFailsAndTheNextFetchResumes) {
  Start({"--sample", "1", "--size", std::to_string(kBig)});
  const auto& big = Asset(kBigID);
  Fault({{"drop", {{"after", 1 << 20}, {"count", 1}}}});
  ASSERT_EQ(engine_->Fetch(Background(), big, big.Resources[0]).Status, kFailed);
  Fault({{"short", {{"by", 1000}, {"count", 1}}}});
  auto r = engine_->Fetch(Background(), big, big.Resources[0]);
  ASSERT_EQ(r.Status, kFailed);
  EXPECT_EQ(r.Err->Text(), fmt::format("the phone sent {} of {} bytes", kBig - 1000, kBig));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(PartialFile(big, big.Resources[0]))), kBig - 1000);
  auto done = engine_->Fetch(Background(), big, big.Resources[0]);
  ASSERT_EQ(done.Status, kSafe) << done.Err->Text();
}

TEST_F(EngineTest, CompletePartialIsVerifiedAfter416) {
  Start({"--sample", "2", "--seed", "13"});
  const auto& a = FirstOfKind(1);
  const auto& res = a.Resources[0];
  std::string hash_path = "/v1/assets/" + a.ID + "/res/" + res.RID + "/sha256";
  Fault({{"status", {{"path", hash_path}, {"status", 503}, {"error", "busy"}, {"count", 1}}}});
  ASSERT_EQ(engine_->Fetch(Background(), a, res).Status, kFailed);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(PartialFile(a, res))), *res.Size);
  ResetSeen();
  auto done = engine_->Fetch(Background(), a, res);
  ASSERT_EQ(done.Status, kSafe) << done.Err->Text();
  auto downloads = Downloads();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["status"], 416);
}

// Where path was flushed among the recorded flushes, or -1.
std::ptrdiff_t SyncIndex(const std::vector<std::string>& syncs, const fs::path& path) {
  auto it = std::find(syncs.begin(), syncs.end(), path.string());
  return it == syncs.end() ? -1 : it - syncs.begin();
}

TEST_F(EngineTest, APartialThePhoneCallsCompleteIsFlushedBeforeItIsTrusted) {
  Start({"--sample", "2", "--seed", "13"});
  const auto& a = FirstOfKind(1);
  const auto& res = a.Resources[0];
  // A whole partial file that a run which died before its flush left behind:
  // its bytes are written but nobody flushed them.
  auto body = client_->Open(Background(), a.ID, res.RID, 0);
  ASSERT_TRUE(body) << body.error().Text();
  std::string bytes;
  char buf[65536];
  for (;;) {
    auto n = body->Read(std::span<char>(buf));
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  const fs::path partial = PartialFile(a, res);
  fs::create_directories(partial.parent_path());
  std::ofstream(partial, std::ios::binary) << bytes;

  ClearSyncs();
  auto done = engine_->Fetch(Background(), a, res);
  ASSERT_EQ(done.Status, kSafe) << done.Err->Text();
  ASSERT_EQ(Downloads().back()["status"], 416);
  const auto syncs = Syncs();
  auto partial_at = SyncIndex(syncs, partial);
  auto history_at = SyncIndex(syncs, fs::path(store_->Dir()) / "history.jsonl");
  ASSERT_GE(partial_at, 0) << "the partial file was never flushed";
  EXPECT_LT(partial_at, history_at);
}

TEST_F(EngineTest, AnIdenticalFileFoundInPlaceIsFlushedBeforeItIsRecorded) {
  Start({"--sample", "4", "--seed", "12"});
  const protocol::Asset a = FirstOfKind(1);
  auto first = engine_->Fetch(Background(), a, a.Resources[0]);
  ASSERT_EQ(first.Status, kSafe);
  // A new modified text makes the engine copy it again; place then finds the
  // identical file, which may be the unflushed leftover of a dead run.
  Fault({{"modifiedChanges", {a.ID}}});
  Relist();
  ClearSyncs();
  auto again = engine_->Fetch(Background(), Asset(a.ID), a.Resources[0]);
  ASSERT_EQ(again.Status, kSafe);
  ASSERT_EQ(again.Path, first.Path);
  const auto syncs = Syncs();
  auto file_at = SyncIndex(syncs, again.Path);
  auto folder_at = SyncIndex(syncs, fs::path(again.Path).parent_path());
  auto history_at = SyncIndex(syncs, fs::path(store_->Dir()) / "history.jsonl");
  ASSERT_GE(file_at, 0) << "the reused file was never flushed";
  ASSERT_GE(folder_at, 0) << "the reused file's folder was never flushed";
  EXPECT_LT(file_at, folder_at);
  EXPECT_LT(folder_at, history_at);
}

TEST_F(EngineTest, PhoneThatIgnoresTheRangeStartsOver) {
  Start({"--sample", "1", "--size", std::to_string(kBig)});
  const auto& big = Asset(kBigID);
  Fault({{"drop", {{"after", 1 << 20}, {"count", 1}}}});
  ASSERT_EQ(engine_->Fetch(Background(), big, big.Resources[0]).Status, kFailed);
  Fault({{"ignoreRange", true}});
  ResetSeen();
  auto done = engine_->Fetch(Background(), big, big.Resources[0]);
  ASSERT_EQ(done.Status, kSafe) << done.Err->Text();
  auto downloads = Downloads();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["status"], 200);
  EXPECT_EQ(Sha256Hex(ReadFile(done.Path)), done.SHA256);
}

TEST_F(EngineTest, WrongRangeFailsAndKeepsThePartial) {
  Start({"--sample", "1", "--size", std::to_string(kBig)});
  const auto& big = Asset(kBigID);
  Fault({{"drop", {{"after", 1 << 20}, {"count", 1}}}});
  ASSERT_EQ(engine_->Fetch(Background(), big, big.Resources[0]).Status, kFailed);
  auto kept = fs::file_size(PartialFile(big, big.Resources[0]));
  Fault({{"rangeShift", {{"by", 5}}}});
  auto r = engine_->Fetch(Background(), big, big.Resources[0]);
  ASSERT_EQ(r.Status, kFailed);
  EXPECT_TRUE(r.Err->Text().starts_with("the phone answered range ")) << r.Err->Text();
  EXPECT_EQ(fs::file_size(PartialFile(big, big.Resources[0])), kept);
}

TEST_F(EngineTest, MismatchFailsAndAResumedCopyIsRetriedOnceFromTheStart) {
  Start({"--sample", "1", "--size", std::to_string(kBig)});
  const auto& big = Asset(kBigID);
  Fault({{"wrongHash", {{"id", big.ID}}}});
  auto fresh = engine_->Fetch(Background(), big, big.Resources[0]);
  ASSERT_EQ(fresh.Status, kFailed);
  EXPECT_TRUE(Is(*fresh.Err, ErrMismatch));
  EXPECT_EQ(Downloads().size(), 1u);  // not resumed: no retry
  std::string laptop = Sha256Hex(ReadFile(PartialFile(big, big.Resources[0])));
  EXPECT_TRUE(fresh.Err->Text().starts_with("the copy does not match the phone's file (laptop " + laptop.substr(0, 12) +
                                            "…, phone "))
      << fresh.Err->Text();
  EXPECT_TRUE(fs::exists(PartialFile(big, big.Resources[0])));

  // A partial file from an earlier attempt: one restart from 0, then the mismatch.
  fs::resize_file(PartialFile(big, big.Resources[0]), 1000);
  ResetSeen();
  auto resumed = engine_->Fetch(Background(), big, big.Resources[0]);
  ASSERT_EQ(resumed.Status, kFailed);
  EXPECT_TRUE(Is(*resumed.Err, ErrMismatch));
  auto downloads = Downloads();
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0]["range"], "bytes=1000-");
  EXPECT_TRUE(downloads[1]["range"].is_null());

  // A resumed copy that was damaged on disk is healed by the restart.
  Fault({{"wrongHash", nullptr}});
  std::fstream f(PartialFile(big, big.Resources[0]), std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(10);
  f.put('\x7f');
  f.close();
  fs::resize_file(PartialFile(big, big.Resources[0]), 2000);
  auto healed = engine_->Fetch(Background(), big, big.Resources[0]);
  ASSERT_EQ(healed.Status, kSafe) << healed.Err->Text();
}

TEST_F(EngineTest, StalledPhoneFailsAndKeepsWhatArrived) {
  phone::Options opts;
  opts.stall_limit = 300ms;
  Start({"--sample", "1", "--size", std::to_string(kBig)}, opts);
  const auto& big = Asset(kBigID);
  Fault({{"stall", {{"after", 1 << 20}}}});
  auto r = engine_->Fetch(Background(), big, big.Resources[0]);
  ASSERT_EQ(r.Status, kFailed);
  EXPECT_TRUE(Is(*r.Err, phone::ErrStopped)) << r.Err->Text();
  EXPECT_GE(fs::file_size(PartialFile(big, big.Resources[0])), 1u << 20);
  ASSERT_TRUE(sim_->Control("/faults/clear", nlohmann::json::object()));
  EXPECT_EQ(engine_->Fetch(Background(), big, big.Resources[0]).Status, kSafe);
}

TEST_F(EngineTest, FullDiskIsRecognisable) {
  Start({"--sample", "1", "--size", std::to_string(kBig)});
  fs::create_directories(dest_);
  if (::mount("tmpfs", dest_.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  const auto& big = Asset(kBigID);
  auto r = engine_->Fetch(Background(), big, big.Resources[0]);
  ::umount(dest_.c_str());
  ASSERT_EQ(r.Status, kFailed);
  EXPECT_TRUE(platform::IsNoSpace(*r.Err)) << r.Err->Text();
}

TEST_F(EngineTest, TakenNamesAndUnreadableDates) {
  Start({"--sample", "3", "--seed", "14"});
  const auto& a = FirstOfKind(1);
  const auto& res = a.Resources[0];
  fs::path month = dest_ / monthDir(*a.CreatedTime());
  std::string name = SafeName(res.Name, a.ID, res.RID, res.MIME);
  fs::create_directories(month / name);  // a folder holds the name
  auto r = engine_->Fetch(Background(), a, res);
  ASSERT_EQ(r.Status, kSafe);
  EXPECT_EQ(fs::path(r.Path).filename(), numbered(name, 2));

  // Dates that do not read: the current month, file times left alone.
  protocol::Asset undated = FirstOfKind(2);
  undated.Created = "yesterday";
  undated.Modified = "";
  auto before = std::chrono::system_clock::now() - 5s;
  auto u = engine_->Fetch(Background(), undated, undated.Resources[0]);
  ASSERT_EQ(u.Status, kSafe) << u.Err->Text();
  EXPECT_EQ(fs::path(u.Path).parent_path(), dest_ / monthDir(platform::LocalNow()));
  EXPECT_GT(std::chrono::file_clock::to_sys(fs::last_write_time(u.Path)), before);
}

TEST_F(EngineTest, MalformedIdentifiersTouchNothing) {
  Start({"--sample", "1"});
  protocol::Asset bad = assets_.begin()->second;
  bad.ID = "a/b";
  auto r = engine_->Fetch(Background(), bad, bad.Resources[0]);
  ASSERT_EQ(r.Status, kFailed);
  EXPECT_EQ(r.Err->Text(), "malformed asset \"a/b\" or resource \"" + bad.Resources[0].RID + "\"");
  EXPECT_TRUE(fs::is_empty(dest_));
}

TEST_F(EngineTest, FetchAssetGoesOnAfterAFailure) {
  Start({"--sample", "3", "--seed", "15"});
  protocol::Asset a = FirstOfKind(2);
  a.Resources.insert(a.Resources.begin() + 1, protocol::Resource{"nosuch", "x.jpg", "image/jpeg", 10});
  auto results = engine_->FetchAsset(Background(), a);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Status, kSafe);
  EXPECT_EQ(results[1].Status, kFailed);
  EXPECT_EQ(results[2].Status, kSafe);
  auto* phone_err = As<protocol::Error>(*results[1].Err);
  ASSERT_NE(phone_err, nullptr);
  EXPECT_EQ(phone_err->Code, "not_found");
}

}  // namespace
}  // namespace qk::transfer
