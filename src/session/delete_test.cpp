// The library view over time, deletion on the phone and the thumbnail cache,
// against the simulator.
#include <fstream>

#include "support/session_fixture.h"

namespace qk::session::testing {
namespace {

class LibraryTest : public SessionTest {
 protected:
  // 8 sample items, listed; the first n of them moved and verified.
  void ready(size_t moved, std::vector<std::string> args = {}, Options opts = {}) {
    args.insert(args.begin(), {"--sample", "8", "--seed", "1"});
    ASSERT_NO_FATAL_FAILURE(startSim(args));
    makeSession(std::move(opts));
    ASSERT_NO_FATAL_FAILURE(pairOpenList());
    if (moved == 0) return;
    ASSERT_TRUE(session_->Start(id_, itemIds(0, moved)));
    auto end = waitJobEnd();
    ASSERT_TRUE(end);
    ASSERT_EQ(end->state, JobState::kVerified);
    clearEvents();
    ASSERT_NO_FATAL_FAILURE(list());
  }

  void policy(const std::string& p) { ASSERT_TRUE(sim_->Control("/policy", nlohmann::json{{"delete", p}})); }

  std::vector<std::string> trashIds() {
    auto lib = sim_->Control("/library");
    std::vector<std::string> out;
    if (!lib) {
      ADD_FAILURE() << lib.error().Text();
      return out;
    }
    for (const auto& a : (*lib)["trash"]) out.push_back(a["id"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  size_t cachedThumbs() {
    const fs::path dir = root_ / "settings" / "thumbs";
    if (!fs::exists(dir)) return 0;
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().extension() == ".jpg") ++n;
    }
    return n;
  }

  bool waitThumbs(size_t n) {
    for (int i = 0; i < 3000 && cachedThumbs() < n; ++i) std::this_thread::sleep_for(10ms);
    return cachedThumbs() >= n;
  }

  std::string readAll(Thumbnail t) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = t.Read(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
};

TEST_F(LibraryTest, GoneAndBack) {
  ASSERT_NO_FATAL_FAILURE(ready(3));
  const std::string first = items_[0].id, second = items_[1].id, third = items_[2].id;
  EXPECT_TRUE(items_[0].safe && items_[1].safe && items_[2].safe && !items_[3].safe);

  // Deleted on the phone: a gone row after the listed ones, still safe.
  fault({{"vanish", {first}}});
  ASSERT_NO_FATAL_FAILURE(list());
  ASSERT_EQ(items_.size(), 8u);
  EXPECT_EQ(items_.back().id, first);
  EXPECT_TRUE(items_.back().gone && items_.back().safe);
  EXPECT_EQ(items_.back().goneBy, "phone");
  EXPECT_EQ(items_.back().kind, "photo");
  ASSERT_TRUE(store_->GoneFrom(id_, first));
  auto summary = session_->Summary(id_);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->deletedOnPhone, 1);
  EXPECT_EQ(summary->deletedUpTo, items_.back().created);
  EXPECT_EQ(summary->safeUpTo, findItem(items_, third)->created);

  // Back (restored from the phone's trash): listed again, not gone.
  fault({{"vanish", false}});
  ASSERT_NO_FATAL_FAILURE(list());
  EXPECT_EQ(items_[0].id, first);
  EXPECT_FALSE(items_[0].gone);
  EXPECT_FALSE(store_->GoneFrom(id_, first));

  // A listing that shows only part of the library (the simulator hides every
  // third item) takes nothing for deleted, and a safe item it hides is not shown.
  fault({{"access", "partial"}});
  ASSERT_TRUE(session_->Open(Background(), id_));
  ASSERT_NO_FATAL_FAILURE(list());
  EXPECT_FALSE(findItem(items_, third));
  EXPECT_TRUE(findItem(items_, second));
  EXPECT_FALSE(store_->GoneFrom(id_, third));
}

TEST_F(LibraryTest, AListingMadeBeforeADeletionDoesNotBringItBack) {
  ASSERT_NO_FATAL_FAILURE(ready(3));
  const std::string doomed = items_[0].id;
  // The phone makes its page while the asset is still there, and the page
  // arrives after the deletion has been recorded.
  fault({{"hold", {{"path", "/v1/assets"}, {"count", 1}}}});
  std::jthread lister([&] {
    auto listed = session_->Library(Background(), id_);
    ASSERT_TRUE(listed) << listed.error().Text();
    const Item* row = findItem(*listed, doomed);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->gone);
  });
  ASSERT_TRUE(waitHeld("/v1/assets"));
  auto out = session_->Delete(Background(), id_, {doomed});
  ASSERT_FALSE(out.err) << out.err->Text();
  ASSERT_EQ(out.result.deleted, std::vector<std::string>{doomed});
  fault({{"hold", false}});
  lister.join();

  auto gone = store_->GoneFrom(id_, doomed);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->by, "quaylark");
  auto again = session_->Delete(Background(), id_, {doomed});  // no longer in the library
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err->Text(), "not_found");
}

TEST_F(LibraryTest, PhotoFile) {
  ASSERT_NO_FATAL_FAILURE(ready(3));
  // A live photo: the photo's copy, not the video's.
  auto path = session_->PhotoFile(id_, items_[2].id);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_TRUE(path->ends_with(".JPG") || path->ends_with(".jpg")) << *path;
  EXPECT_EQ(session_->PhotoFile(id_, items_[5].id).error().Text(), "not_found");
  fs::remove(*path);
  auto moved = session_->PhotoFile(id_, items_[2].id);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "not_found");
  EXPECT_TRUE(moved.error().Cause());
  fs::create_directory(*path);  // a folder in its place
  EXPECT_FALSE(session_->PhotoFile(id_, items_[2].id).error().Cause());
}

TEST_F(LibraryTest, AssetsOfRules) {
  ASSERT_NO_FATAL_FAILURE(ready(0));
  struct Case {
    std::vector<std::string> ids;
    std::string want, detail;
  };
  const Case cases[] = {
      {{"a/b"}, "bad_request", "malformed asset id"},
      {{std::string(129, 'a')}, "bad_request", "malformed asset id"},
      {{"NOPE-1"}, "not_found", "an asset is no longer in the listing"},
      {{}, "bad_request", "nothing to delete"},
  };
  for (const auto& c : cases) {
    auto out = session_->Delete(Background(), id_, c.ids);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->Text(), c.want);
    EXPECT_EQ(out.err->Cause()->Text(), c.detail);
    EXPECT_FALSE(out.result.deleted || out.result.kept);
  }
  // A repeated identifier asks for one asset; one that is not safe is kept
  // without asking the phone.
  resetSeen();
  auto out = session_->Delete(Background(), id_, {items_[0].id, items_[0].id});
  EXPECT_FALSE(out.err);
  EXPECT_EQ(*out.result.kept, (std::map<std::string, int64_t>{{"not_safe", 1}}));
  EXPECT_TRUE(out.result.deleted && out.result.deleted->empty());
  EXPECT_EQ(requests("/v1/delete"), 0u);

  // Before any listing.
  auto fresh = Session::New(*store_, "x");
  ASSERT_TRUE(fresh->Open(Background(), id_));
  auto early = fresh->Start(id_, {items_[0].id});
  EXPECT_EQ(early.error().Text(), "bad_request");
  EXPECT_EQ(early.error().Cause()->Text(), "list the library first");
}

TEST_F(LibraryTest, DeleteOutcomes) {
  ASSERT_NO_FATAL_FAILURE(ready(3));
  const std::vector<std::string> safe = itemIds(0, 2);
  struct Case {
    std::string policy, want;
  };
  const Case cases[] = {
      {"decline", "cancelled"},
      {"busy", "delete_busy"},
      {"off", "delete_off"},
      {"unsupported", "delete_unsupported"},
  };
  for (const auto& c : cases) {
    policy(c.policy);
    auto out = session_->Delete(Background(), id_, safe);
    ASSERT_TRUE(out.err) << c.policy;
    EXPECT_EQ(out.err->Text(), c.want);
    EXPECT_TRUE(out.result.deleted && out.result.deleted->empty());
    EXPECT_EQ(out.result.freedBytes, 0);
    EXPECT_FALSE(store_->GoneFrom(id_, safe[0]));
  }
  fault({{"revokeTokens", true}});
  EXPECT_EQ(session_->Delete(Background(), id_, safe).err->Text(), "not_paired");
  fault({{"revokeTokens", false}});

  // Accepted: the safe ones go, one not safe stays.
  policy("accept");
  auto out = session_->Delete(Background(), id_, {safe[0], safe[1], items_[7].id});
  ASSERT_FALSE(out.err) << out.err->Text();
  EXPECT_EQ(*out.result.deleted, safe);
  EXPECT_EQ(*out.result.kept, (std::map<std::string, int64_t>{{"not_safe", 1}}));
  EXPECT_EQ(out.result.freedBytes, items_[0].size + items_[1].size);
  EXPECT_EQ(trashIds(), (std::vector<std::string>{safe[0], safe[1]}));
  for (const auto& id : safe) {
    auto gone = store_->GoneFrom(id_, id);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->by, "quaylark");
  }
  // Gone from the listing at once, shown as deleted by this program.
  auto rows = session_->Library(Background(), id_);
  ASSERT_TRUE(rows);
  const Item* row = findItem(*rows, safe[0]);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->gone);
  EXPECT_EQ(row->goneBy, "quaylark");
  EXPECT_EQ(ToJSON(out.result).dump().find("\"deleted\":[") != std::string::npos, true);
}

// A copy rewritten in place with its size kept is caught by reading it back:
// its asset stays on the phone, and the page hears how far the check is.
TEST_F(LibraryTest, ACopyChangedOnTheLaptopStaysOnThePhone) {
  ASSERT_NO_FATAL_FAILURE(ready(3));
  const std::vector<std::string> asked = itemIds(0, 3);
  auto path = session_->PhotoFile(id_, asked[1]);
  ASSERT_TRUE(path) << path.error().Text();
  {
    std::fstream f(*path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(100);
    const char b = static_cast<char>(f.get());
    f.seekp(100);
    f.put(static_cast<char>(~b));
  }
  resetSeen();
  auto out = session_->Delete(Background(), id_, asked);
  ASSERT_FALSE(out.err) << out.err->Text();
  EXPECT_EQ(*out.result.kept, (std::map<std::string, int64_t>{{"changed_on_laptop", 1}}));
  EXPECT_EQ(*out.result.deleted, (std::vector<std::string>{asked[0], asked[2]}));
  EXPECT_EQ(trashIds(), (std::vector<std::string>{std::min(asked[0], asked[2]), std::max(asked[0], asked[2])}));
  EXPECT_FALSE(store_->GoneFrom(id_, asked[1]));

  const std::vector<CheckingEvent> checks = checkingEvents();
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks.front(), (CheckingEvent{id_, 0, 3, false}));
  EXPECT_EQ(checks.back(), (CheckingEvent{id_, 3, 3, true}));
  EXPECT_EQ(ToJSON(Event(checks.back())).dump(), R"({"device":")" + id_ + R"(","checked":3,"total":3,"ended":true})");
}

// The phone asks its user once per request; a later request refused leaves
// what the earlier ones deleted deleted, and the result must say so.
TEST_F(LibraryTest, ARefusedLaterRequestKeepsWhatTheEarlierOnesDeleted) {
  Options opts;
  opts.engine.deleteBatch = 2;  // files per request: six assets take three or more
  ASSERT_NO_FATAL_FAILURE(ready(6, {}, opts));
  const std::vector<std::string> asked = itemIds(0, 6);
  resetSeen();
  fault({{"status", {{"path", "/v1/delete"}, {"status", 403}, {"error", "cancelled"}, {"skip", 1}, {"count", 1}}}});
  auto out = session_->Delete(Background(), id_, asked);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Text(), "cancelled");
  EXPECT_EQ(out.result.error, Code::kCancelled);
  EXPECT_EQ(requests("/v1/delete"), 2u);  // nothing is asked after the refusal

  // The result is what the phone did: its first request's assets, in its trash.
  ASSERT_TRUE(out.result.deleted);
  std::vector<std::string> deleted = *out.result.deleted;
  ASSERT_FALSE(deleted.empty());
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(trashIds(), deleted);
  for (const auto& id : asked) {
    EXPECT_EQ(store_->GoneFrom(id_, id).has_value(), std::binary_search(deleted.begin(), deleted.end(), id)) << id;
  }
  auto rows = session_->Library(Background(), id_);
  ASSERT_TRUE(rows);
  for (const auto& id : asked) {
    const Item* row = findItem(*rows, id);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(row->gone, std::binary_search(deleted.begin(), deleted.end(), id)) << id;
  }
  EXPECT_EQ(ToJSON(out.result)["error"], "cancelled");
}

TEST_F(LibraryTest, KeepWindowCounts) {
  ASSERT_NO_FATAL_FAILURE(ready(8));
  policy("decline");  // nothing goes, so every case sees all eight
  // The sample's items were created on 2022-04-09, 2022-07-03, 2022-07-28,
  // 2023-02-01, 2023-11-30, 2024-01-04, 2024-02-09 and 2024-06-03.
  struct Case {
    std::string since;
    int64_t inWindow;
  };
  const Case cases[] = {{"2000-01-01", 8}, {"2023-06-01", 4}, {"2024-02-09", 2}, {"2024-06-04", 0}};
  const auto all = itemIds(0, 8);
  for (const auto& c : cases) {
    ASSERT_TRUE(session_->SetKeep(id_, 0, c.since));
    resetSeen();
    auto out = session_->Delete(Background(), id_, all);
    if (c.inWindow == 8) {
      // Nothing outside the window: no request, no error, deleted null.
      EXPECT_FALSE(out.err);
      EXPECT_FALSE(out.result.deleted);
      EXPECT_EQ(requests("/v1/delete"), 0u);
    } else {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err->Text(), "cancelled");
      EXPECT_EQ(requests("/v1/delete"), 1u);
    }
    ASSERT_TRUE(out.result.kept) << c.since;
    auto k = out.result.kept->find("keep_window");
    EXPECT_EQ(k == out.result.kept->end() ? 0 : k->second, c.inWindow) << c.since;
  }
}

TEST_F(LibraryTest, AutomaticDeletionAfterAVerifiedJob) {
  ASSERT_NO_FATAL_FAILURE(ready(0));
  ASSERT_TRUE(session_->SetAutoDelete(id_, true));
  ASSERT_TRUE(session_->SetKeep(id_, 0, "2024-01-01"));  // the last three stay
  ASSERT_TRUE(session_->Start(id_, itemIds(0, 8)));
  ASSERT_TRUE(waitEvents([](const auto& evs) {
    for (const auto& e : evs) {
      if (e.first == "delete") return true;
    }
    return false;
  }));
  auto deletes = deleteEvents();
  ASSERT_EQ(deletes.size(), 1u);
  const DeleteEvent& ev = deletes[0];
  EXPECT_EQ(ev.device, id_);
  // Every copy was read back before the phone was asked.
  auto checks = checkingEvents();
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.back(), (CheckingEvent{id_, 5, 5, true}));
  EXPECT_FALSE(ev.error);
  ASSERT_TRUE(ev.result.deleted);
  EXPECT_EQ(*ev.result.deleted, itemIds(0, 5));
  int64_t freed = 0;
  for (size_t i = 0; i < 5; ++i) freed += items_[i].size;
  EXPECT_EQ(ev.result.freedBytes, freed);
  auto trash = trashIds();
  auto want = itemIds(0, 5);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(trash, want);
  EXPECT_EQ(session_->Progress()->state, JobState::kVerified);
  // The thumbnails of what was deleted were kept first.
  EXPECT_GE(cachedThumbs(), 5u);
}

TEST_F(LibraryTest, NoAutomaticDeletionAfterAFailedJobAndAFailingOneIsAnEvent) {
  ASSERT_NO_FATAL_FAILURE(ready(0));
  ASSERT_TRUE(session_->SetAutoDelete(id_, true));
  fault({{"wrongHash", {{"id", items_[1].id}}}});
  ASSERT_TRUE(session_->Start(id_, itemIds(0, 3)));
  auto end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kFailed);
  fault({{"wrongHash", false}});
  policy("off");
  clearEvents();
  ASSERT_TRUE(session_->Resume());
  ASSERT_TRUE(waitEvents([](const auto& evs) {
    for (const auto& e : evs) {
      if (e.first == "delete") return true;
    }
    return false;
  }));
  // Only the retried asset was in the verified job; the phone refused.
  auto deletes = deleteEvents();
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].error, Code::kDeleteOff);
  EXPECT_TRUE(trashIds().empty());
  session_.reset();  // joins every task: no other deletion ran
  EXPECT_EQ(deleteEvents().size(), 1u);
}

TEST_F(LibraryTest, Thumbnails) {
  ASSERT_NO_FATAL_FAILURE(ready(2));
  // The worker keeps the thumbnails of what is safe.
  ASSERT_TRUE(waitThumbs(2));
  EXPECT_EQ(cachedThumbs(), 2u);
  const std::string first = items_[0].id, second = items_[1].id, never = items_[6].id;

  // Open: the phone's answer.
  resetSeen();
  auto live = session_->Thumb(Background(), id_, first, 64);
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_FALSE(readAll(std::move(*live)).empty());
  EXPECT_EQ(requests("/thumb"), 1u);

  EXPECT_EQ(session_->Thumb(Background(), id_, "a/b", 64).error().Text(), "bad_request");
  EXPECT_EQ(session_->Thumb(Background(), id_, std::string(129, 'x'), 64).error().Text(), "bad_request");

  // Gone: from the cache, without asking the phone.
  fault({{"vanish", {first}}});
  ASSERT_NO_FATAL_FAILURE(list());
  resetSeen();
  auto kept = session_->Thumb(Background(), id_, first, 64);
  ASSERT_TRUE(kept) << kept.error().Text();
  const std::string cached = readAll(std::move(*kept));
  EXPECT_FALSE(cached.empty());
  EXPECT_EQ(requests("/thumb"), 0u);

  // A phone that is not open: the cache or not_found.
  auto closed = Session::New(*store_, "x");
  auto fromCache = closed->Thumb(Background(), id_, second, 64);
  ASSERT_TRUE(fromCache);
  EXPECT_FALSE(readAll(std::move(*fromCache)).empty());
  EXPECT_EQ(closed->Thumb(Background(), id_, never, 64).error().Text(), "not_found");
  EXPECT_EQ(requests("/thumb"), 0u);

  // A request that fails while a cached file exists gives the cached file.
  fault({{"vanish", false}, {"status", {{"prefix", "/v1/assets/" + second + "/thumb"}, {"status", 500}}}});
  auto fallback = session_->Thumb(Background(), id_, second, 64);
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(readAll(std::move(*fallback)).empty());
  auto none = session_->Thumb(Background(), id_, never, 64);
  fault({{"status", {{"prefix", "/v1/assets/" + never + "/thumb"}, {"status", 500}}}});
  none = session_->Thumb(Background(), id_, never, 64);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text(), "not_found");  // the phone's failure, unchanged

  // After Close, queueing does nothing: a verified job's thumbnail is not kept.
  session_->Close();
  fault({{"status", false}});
  clearEvents();
  ASSERT_TRUE(session_->Start(id_, {never}));
  auto end = waitJobEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, JobState::kVerified);
  session_.reset();  // nothing of the session runs any more
  EXPECT_EQ(cachedThumbs(), 2u);
}

// Identifiers are compared exactly: a phone or an asset whose identifier
// differs only in case is another one, with a thumbnail of its own.
TEST_F(LibraryTest, IdentifiersThatDifferOnlyInCase) {
  ASSERT_NO_FATAL_FAILURE(ready(1));
  ASSERT_TRUE(waitThumbs(1));
  auto flip = [](std::string s) {
    for (char& ch : s) ch = std::isupper(static_cast<unsigned char>(ch)) ? std::tolower(ch) : std::toupper(ch);
    return s;
  };
  const std::string asset = items_[0].id, otherAsset = flip(asset), otherPhone = flip(id_);
  ASSERT_NE(asset, otherAsset);
  store::Device twin = *store_->Device(id_);
  twin.id = otherPhone;
  ASSERT_TRUE(store_->PutDevice(twin));
  EXPECT_EQ(session_->Phones().size(), 2u);

  // The cache: only the exact phone and asset have the thumbnail (a closed
  // session, so only the cache answers).
  auto closed = Session::New(*store_, "x");
  struct Case {
    std::string device, asset;
    bool cached;
  };
  for (const Case& c : {Case{id_, asset, true}, Case{otherPhone, asset, false}, Case{id_, otherAsset, false}}) {
    SCOPED_TRACE(c.device + "/" + c.asset);
    auto t = closed->Thumb(Background(), c.device, c.asset, 64);
    EXPECT_EQ(t.has_value(), c.cached);
    if (!c.cached) {
      EXPECT_EQ(t.error().Text(), "not_found");
    }
  }

  // The listing: the asset in another case is not in it.
  EXPECT_EQ(session_->Start(id_, {otherAsset}).error().Text(), "not_found");
  EXPECT_EQ(session_->Delete(Background(), id_, {otherAsset}).err->Text(), "not_found");
  // Forgetting the twin leaves the phone itself.
  ASSERT_TRUE(session_->Forget(otherPhone));
  EXPECT_TRUE(store_->Device(id_));
  EXPECT_FALSE(store_->Device(otherPhone));
}

}  // namespace
}  // namespace qk::session::testing
