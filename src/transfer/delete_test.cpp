#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "protocol/error.h"
#include "support/engine_fixture.h"
#include "transfer/engine.h"

namespace qk::transfer {
namespace {

using namespace testing;

// A phone whose library is a folder: `singles` one-file assets, then one live
// photo (a picture and a video), so the tests know every asset's files.
class DeleteTest : public EngineTest {
 protected:
  void startFolder(int singles) {
    lib_ = sandbox_.Dir("deletelib");
    for (int i = 0; i < singles; ++i) {
      std::ofstream(lib_ / fmt::format("IMG_{:04d}.jpg", i)) << "photo " << i;
    }
    std::ofstream(lib_ / "LIVE_9999.jpg") << "live picture";
    std::ofstream(lib_ / "LIVE_9999.mov") << "live video";
    ASSERT_NO_FATAL_FAILURE(start({"--library", lib_.string()}));
    auto lib = sim_->Control("/library");
    ASSERT_TRUE(lib);
    for (auto& a : (*lib)["assets"]) {
      for (auto& r : a["resources"])
        phoneSha_[a["id"].get<std::string>() + "/" + r["rid"].get<std::string>()] = r["sha256"];
    }
    for (const auto& [id, a] : assets_) (a.resources.size() == 1 ? singles_ : doubles_).push_back(a);
    ASSERT_EQ(singles_.size(), static_cast<size_t>(singles));
    ASSERT_EQ(doubles_.size(), 1u);
  }
  // Records a resource as safe, with a true copy of the phone's file on the
  // laptop.
  void markSafe(const protocol::Asset& a, const protocol::Resource& r) {
    fs::path copy = dest_ / "copies" / (a.id + "-" + r.rid);
    fs::create_directories(copy.parent_path());
    const std::string bytes = ReadFile(lib_ / r.name);
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), *r.size) << r.name;
    std::ofstream(copy, std::ios::binary) << bytes;
    store::Entry e;
    e.device = sim_->deviceId;
    e.asset = a.id;
    e.rid = r.rid;
    e.modified = a.modified;
    e.name = r.name;
    e.path = copy.string();
    e.size = *r.size;
    e.sha256 = phoneSha_.at(a.id + "/" + r.rid);
    ASSERT_TRUE(store_->MarkSafe(e));
  }
  void markAllSafe(const protocol::Asset& a) {
    for (const auto& r : a.resources) markSafe(a, r);
  }
  std::vector<int> deleteRequestSizes() {
    std::vector<int> sizes;
    auto seen = sim_->Seen();
    if (!seen) {
      ADD_FAILURE() << seen.error().Text();
      return sizes;
    }
    for (auto& r : (*seen)["requests"]) {
      if (r["path"] == "/v1/delete") sizes.push_back(r.value("items", -1));
    }
    return sizes;
  }
  fs::path copyOf(const protocol::Asset& a, const protocol::Resource& r) {
    return dest_ / "copies" / (a.id + "-" + r.rid);
  }

  fs::path lib_;
  std::map<std::string, std::string> phoneSha_;
  std::vector<protocol::Asset> singles_, doubles_;
};

TEST_F(DeleteTest, BatchesOfAtMost500KeepingEachAssetTogether) {
  ASSERT_NO_FATAL_FAILURE(startFolder(1200));
  std::vector<protocol::Asset> order(singles_.begin(), singles_.begin() + 499);
  order.push_back(doubles_[0]);  // would make 501: starts the next request
  order.insert(order.end(), singles_.begin() + 499, singles_.end());
  for (const auto& a : order) markAllSafe(a);
  resetSeen();
  auto out = engine_->DeleteSafe(Background(), order);
  ASSERT_FALSE(out.err) << out.err->Text();
  EXPECT_EQ(deleteRequestSizes(), (std::vector<int>{499, 500, 203}));
  ASSERT_EQ(out.deleted.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(out.deleted[i], order[i].id);  // given order kept
  EXPECT_TRUE(out.kept.empty());
  auto lib = sim_->Control("/library");
  ASSERT_TRUE(lib) << lib.error().Text();
  EXPECT_TRUE((*lib)["assets"].empty());
}

TEST_F(DeleteTest, AFailedRequestEndsTheRunWithWhatCameBefore) {
  ASSERT_NO_FATAL_FAILURE(startFolder(1200));
  std::vector<protocol::Asset> order(singles_.begin(), singles_.end());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i != 3 && i != 1100) markAllSafe(order[i]);  // two assets the laptop does not hold
  }
  fault({{"status", {{"path", "/v1/delete"}, {"skip", 1}, {"count", 1}, {"status", 503}, {"error", "busy"}}}});
  resetSeen();
  auto out = engine_->DeleteSafe(Background(), order);
  ASSERT_TRUE(out.err);
  auto* phoneErr = As<protocol::Error>(*out.err);
  ASSERT_NE(phoneErr, nullptr);
  EXPECT_EQ(phoneErr->code, "busy");
  auto sizes = deleteRequestSizes();
  ASSERT_EQ(sizes.size(), 2u);  // the third is never sent
  EXPECT_EQ(sizes[0], 500);
  ASSERT_EQ(out.deleted.size(), 500u);
  EXPECT_EQ(out.deleted.front(), order[0].id);
  EXPECT_EQ(out.deleted.back(), order[500].id);
  ASSERT_EQ(out.kept.size(), 1u);  // the laptop's own reason up to the failure, not the later one
  EXPECT_EQ(out.kept[0].id, order[3].id);
  EXPECT_EQ(out.kept[0].reason, "not_safe");
}

TEST_F(DeleteTest, OnlyWhatIsProvenOnTheLaptopIsAskedFor) {
  ASSERT_NO_FATAL_FAILURE(startFolder(5));
  const auto& live = doubles_[0];
  markSafe(live, live.resources[0]);  // one of its two files
  for (int i = 0; i < 5; ++i) markAllSafe(singles_[i]);
  fs::remove(copyOf(singles_[0], singles_[0].resources[0]));                             // moved away by the user
  std::ofstream(copyOf(singles_[1], singles_[1].resources[0])) << "grown by an editor";  // size changed
  fs::remove(copyOf(singles_[2], singles_[2].resources[0]));
  fs::create_directory(copyOf(singles_[2], singles_[2].resources[0]));  // a folder now
  protocol::Asset changed = singles_[3];
  changed.modified = "2030-01-01T00:00:00Z";  // changed on the phone since the copy
  std::vector<protocol::Asset> nonePass = {live, singles_[0], singles_[1], singles_[2], changed};
  resetSeen();
  auto out = engine_->DeleteSafe(Background(), nonePass);
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.deleted.empty());
  EXPECT_TRUE(deleteRequestSizes().empty());
  std::vector<protocol::Kept> want = {{live.id, "not_safe"},
                                      {singles_[0].id, "missing_on_laptop"},
                                      {singles_[1].id, "missing_on_laptop"},
                                      {singles_[2].id, "missing_on_laptop"},
                                      {changed.id, "not_safe"}};
  EXPECT_EQ(out.kept, want);

  // The phone's own reasons come back unchanged beside the deletions.
  fault({{"vanish", {singles_[4].id}}});
  auto mixed = engine_->DeleteSafe(Background(), {singles_[3], singles_[4], protocol::Asset{"empty"}});
  EXPECT_FALSE(mixed.err);
  EXPECT_EQ(mixed.deleted, std::vector<std::string>{singles_[3].id});
  EXPECT_EQ(mixed.kept, (std::vector<protocol::Kept>{{"empty", "not_safe"}, {singles_[4].id, "not_found"}}));
}

TEST_F(DeleteTest, ACopyChangedInPlaceKeepsItsAssetOnThePhone) {
  ASSERT_NO_FATAL_FAILURE(startFolder(3));
  const auto& live = doubles_[0];
  std::vector<protocol::Asset> order = {singles_[0], singles_[1], live, singles_[2]};
  for (const auto& a : order) markAllSafe(a);
  // One byte flipped in place: the size, and so the status lookup, is as
  // recorded. The live photo's second file likewise.
  auto flip = [](const fs::path& p) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2);
    f.put('#');
  };
  flip(copyOf(singles_[1], singles_[1].resources[0]));
  flip(copyOf(live, live.resources[1]));
  std::vector<std::pair<int64_t, int64_t>> checks;
  engine_->onChecked = [&](int64_t n, int64_t total) { checks.emplace_back(n, total); };
  resetSeen();
  auto out = engine_->DeleteSafe(Background(), order);
  ASSERT_FALSE(out.err) << out.err->Text();
  EXPECT_EQ(out.deleted, (std::vector<std::string>{singles_[0].id, singles_[2].id}));
  EXPECT_EQ(out.kept,
            (std::vector<protocol::Kept>{{singles_[1].id, "changed_on_laptop"}, {live.id, "changed_on_laptop"}}));
  EXPECT_EQ(deleteRequestSizes(), std::vector<int>{2});  // one request, naming only the two sound ones
  EXPECT_EQ(checks, (std::vector<std::pair<int64_t, int64_t>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  auto lib = sim_->Control("/library");
  ASSERT_TRUE(lib) << lib.error().Text();
  std::set<std::string> left;
  for (auto& a : (*lib)["assets"]) left.insert(a["id"].get<std::string>());
  EXPECT_EQ(left, (std::set<std::string>{singles_[1].id, live.id}));
}

TEST_F(DeleteTest, EachRequestsCopiesAreReadJustBeforeIt) {
  engineOpts_.deleteBatch = 1;  // a request, and a question to the phone's user, per asset
  ASSERT_NO_FATAL_FAILURE(startFolder(3));
  for (const auto& a : singles_) markAllSafe(a);
  // The second copy changes once the first request's copies were read: while
  // the phone's user answers the first request, say.
  engine_->onChecked = [&](int64_t n, int64_t) {
    if (n != 1) return;
    std::fstream f(copyOf(singles_[1], singles_[1].resources[0]), std::ios::in | std::ios::out | std::ios::binary);
    f.put('#');
  };
  resetSeen();
  auto out = engine_->DeleteSafe(Background(), singles_);
  ASSERT_FALSE(out.err) << out.err->Text();
  EXPECT_EQ(out.deleted, (std::vector<std::string>{singles_[0].id, singles_[2].id}));
  EXPECT_EQ(out.kept, (std::vector<protocol::Kept>{{singles_[1].id, "changed_on_laptop"}}));
  EXPECT_EQ(deleteRequestSizes(), (std::vector<int>{1, 1}));
}

TEST_F(DeleteTest, StoppingTheCheckAsksForNothingMore) {
  engineOpts_.deleteBatch = 1;
  ASSERT_NO_FATAL_FAILURE(startFolder(3));
  for (const auto& a : singles_) markAllSafe(a);
  // Stopped once the first request's copies are read, before it is sent: the
  // run's own context goes on, but the phone hears of nothing.
  auto [checks, stop] = WithCancel(Background());
  engine_->onChecked = [&, stop = stop](int64_t n, int64_t) {
    if (n == 1) stop();
  };
  resetSeen();
  auto out = engine_->DeleteSafe(Background(), singles_, checks);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(Is(*out.err, ErrCanceled)) << out.err->Text();
  EXPECT_TRUE(out.deleted.empty());
  EXPECT_TRUE(deleteRequestSizes().empty());
}

TEST_F(DeleteTest, CancelledWhileReadingBackAsksForNothing) {
  ASSERT_NO_FATAL_FAILURE(startFolder(3));
  for (const auto& a : singles_) markAllSafe(a);
  fs::remove(copyOf(singles_[0], singles_[0].resources[0]));  // the laptop's own reason, found before the read-back
  std::vector<protocol::Asset> order = {singles_[0], singles_[1], singles_[2], doubles_[0]};
  markAllSafe(doubles_[0]);
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<int64_t> checked;
  // The person cancels once the first asset is checked; the others never are.
  engine_->onChecked = [&, cancel = cancel](int64_t n, int64_t) {
    checked.push_back(n);
    if (n == 1) cancel();
  };
  resetSeen();
  auto out = engine_->DeleteSafe(ctx, order);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(Is(*out.err, ErrCanceled)) << out.err->Text();
  EXPECT_EQ(checked, (std::vector<int64_t>{0, 1}));
  EXPECT_TRUE(deleteRequestSizes().empty());
  EXPECT_TRUE(out.deleted.empty());
  EXPECT_EQ(out.kept, (std::vector<protocol::Kept>{{singles_[0].id, "missing_on_laptop"}}));
  auto lib = sim_->Control("/library");
  ASSERT_TRUE(lib) << lib.error().Text();
  EXPECT_EQ((*lib)["assets"].size(), order.size());
}

// A phone that answers about more than it was asked.
class HostileDeleteTest : public DeleteTest {};

TEST_F(HostileDeleteTest, IdsThePhoneWasNotAskedAboutAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(startFolder(3));
  markAllSafe(singles_[0]);
  // The phone claims to have deleted an asset the laptop never asked for (one
  // it still holds, and one that never existed), and names one twice.
  fault({{"extraDeleteIds", {{"ids", {singles_[1].id, "never-asked", singles_[0].id}}}}});
  auto out = engine_->DeleteSafe(Background(), {singles_[0], singles_[2]});
  ASSERT_FALSE(out.err) << out.err->Text();
  EXPECT_EQ(out.deleted, std::vector<std::string>{singles_[0].id});
  EXPECT_EQ(out.kept, (std::vector<protocol::Kept>{{singles_[2].id, "not_safe"}}));
}

}  // namespace
}  // namespace qk::transfer
