/*
 * Tests the library helpers. LatestVersion keeps only the entries of an asset's newest stored
 * version and ranks them by resource kind. OldestFirst stably orders rows by creation instant and
 * puts unreadable texts first. Summarize walks the ordered rows to find where the safe and the
 * deleted runs end. GoneItem builds a row for an asset that has left the phone. Further checks
 * cover how error codes wrap their causes and how each session type serialises to JSON with every
 * key present.
 */
#include "session/internal/library.h"

#include <gtest/gtest.h>

#include "session/error.h"
#include "session/json.h"

namespace qk::session::internal {
namespace {

// The text must parse, because the optional is dereferenced unchecked, so every safeAt below is
// valid RFC 3339.
Time at(std::string_view text) { return *ParseRFC3339(text); }

// Device and asset are fixed, so all entries of a case belong to one asset; rid plays the resource
// kind and modified the version.
store::Entry entry(std::string rid, std::string modified, std::string_view safeAt, std::string name = "",
                   int64_t size = 0, std::string created = "") {
  store::Entry e;
  e.device = "d";
  e.asset = "a";
  e.rid = std::move(rid);
  e.modified = std::move(modified);
  e.safeAt = at(safeAt);
  e.name = std::move(name);
  e.size = size;
  e.created = std::move(created);
  return e;
}

// Joining rid and version as rid@modified lets one comparison check both the ranking and which
// version survived.
std::vector<std::string> rids(const std::vector<store::Entry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.rid + "@" + e.modified);
  return out;
}

TEST(Library, LatestVersion) {
  struct Case {
    std::string what;
    std::vector<store::Entry> entries;
    std::vector<std::string> want;
  };
  // Rank order is photo, video, edited, editedvideo, alternate, then unknown rids in input order.
  // The newest version is the one holding the latest safeAt: "new" has the video at March, so both
  // "new" entries win over "old". The instants case holds because 10:00+02:00 is 08:00Z, which is
  // earlier than 09:00Z.
  const Case cases[] = {
      {"one version, ranked",
       {entry("alternate", "m1", "2024-01-01T00:00:00Z"), entry("zz", "m1", "2024-01-01T00:00:00Z"),
        entry("edited", "m1", "2024-01-01T00:00:00Z"), entry("video", "m1", "2024-01-01T00:00:00Z"),
        entry("editedvideo", "m1", "2024-01-01T00:00:00Z"), entry("photo", "m1", "2024-01-01T00:00:00Z")},
       {"photo@m1", "video@m1", "edited@m1", "editedvideo@m1", "alternate@m1", "zz@m1"}},
      {"the version of the latest safeAt",
       {entry("photo", "old", "2024-01-01T00:00:00Z"), entry("video", "new", "2024-03-01T00:00:00Z"),
        entry("photo", "new", "2024-02-01T00:00:00Z")},
       {"photo@new", "video@new"}},
      {"equal times: the first in the list",
       {entry("video", "b", "2024-01-01T00:00:00Z"), entry("photo", "a", "2024-01-01T00:00:00Z")},
       {"video@b"}},
      {"instants, not texts",
       {entry("photo", "x", "2024-01-01T10:00:00+02:00"), entry("photo", "y", "2024-01-01T09:00:00Z")},
       {"photo@y"}},
      {"other ranks keep their order",
       {entry("raw", "m", "2024-01-01T00:00:00Z"), entry("extra", "m", "2024-01-01T00:00:00Z")},
       {"raw@m", "extra@m"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rids(LatestVersion(c.entries)), c.want) << c.what;
}

// By default a row is safe and still on the phone.
Item row(std::string id, std::string created, bool safe = true, bool gone = false, std::string goneBy = "") {
  Item i;
  i.id = std::move(id);
  i.created = std::move(created);
  i.safe = safe;
  i.gone = gone;
  i.goneBy = std::move(goneBy);
  return i;
}

std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

TEST(Library, OldestFirst) {
  struct Case {
    std::string what;
    std::vector<Item> items;
    std::vector<std::string> want;
  };
  // The first case shows that 01:00+02:00 on 1 June is 23:00Z on 31 May, half an hour before z,
  // despite its later text. In the equal-instants case 02:00+02:00 equals 00:00Z, so 1 stays ahead
  // of 2.
  const Case cases[] = {
      {"by instant across offsets",
       {row("z", "2024-05-31T23:30:00Z"), row("plus2", "2024-06-01T01:00:00+02:00")},
       {"plus2", "z"}},
      {"fractions of a second", {row("b", "2024-01-01T00:00:00.5Z"), row("a", "2024-01-01T00:00:00.25Z")}, {"a", "b"}},
      {"unreadable texts first, in their order",
       {row("t", "2024-01-01T00:00:00Z"), row("empty", ""), row("junk", "yesterday")},
       {"empty", "junk", "t"}},
      {"equal instants keep their order",
       {row("1", "2024-01-01T02:00:00+02:00"), row("2", "2024-01-01T00:00:00Z"), row("0", "2023-12-01T00:00:00Z")},
       {"0", "1", "2"}},
  };
  // Each case is copied because OldestFirst sorts in place and the cases are const.
  for (auto c : cases) {
    OldestFirst(c.items);
    EXPECT_EQ(ids(c.items), c.want) << c.what;
  }
  // The same call orders phone assets by their created field.
  std::vector<protocol::Asset> assets(2);
  assets[0].id = "late";
  assets[0].created = "2025-01-01T00:00:00Z";
  assets[1].id = "early";
  assets[1].created = "2022-01-01T00:00:00-05:00";
  OldestFirst(assets);
  EXPECT_EQ(assets[0].id, "early");
}

TEST(Library, Summarize) {
  struct Case {
    std::string what;
    std::vector<Item> items;
    std::string safeUpTo;
    std::string notSafe;  // id, or empty for null
    std::string deletedUpTo;
    int64_t deletedOnPhone;
  };
  // Rows arrive unsorted and are summarised oldest first. In the second case rows 1 and 2 are safe
  // and 3 is not, so safeUpTo is row 2's date and row 4 does not count. In the last case rows 1
  // and 2 are gone and 3 is not, so deletedUpTo is row 2's date. deletedOnPhone is 2, from rows 2
  // and 4, so it counts every row gone by "phone", not only those in the run.
  const Case cases[] = {
      {"nothing", {}, "", "", "", 0},
      {"safe, safe, not safe, safe",
       {row("4", "2024-04-01T00:00:00Z"), row("1", "2024-01-01T00:00:00Z"), row("3", "2024-03-01T00:00:00Z", false),
        row("2", "2024-02-01T00:00:00Z")},
       "2024-02-01T00:00:00Z",
       "3",
       "",
       0},
      {"the oldest is not safe",
       {row("1", "2024-01-01T00:00:00Z", false), row("2", "2024-02-01T00:00:00Z")},
       "",
       "1",
       "",
       0},
      {"all safe, the oldest two gone",
       {row("3", "2024-03-01T00:00:00Z"), row("1", "2024-01-01T00:00:00Z", true, true, "quaylark"),
        row("2", "2024-02-01T00:00:00Z", true, true, "phone"), row("4", "2024-04-01T00:00:00Z", true, true, "phone")},
       "2024-04-01T00:00:00Z",
       "",
       "2024-02-01T00:00:00Z",
       2},
  };
  for (const auto& c : cases) {
    Summary s = Summarize(c.items);
    EXPECT_EQ(s.safeUpTo, c.safeUpTo) << c.what;
    EXPECT_EQ(s.notSafe ? s.notSafe->id : "", c.notSafe) << c.what;
    EXPECT_EQ(s.deletedUpTo, c.deletedUpTo) << c.what;
    EXPECT_EQ(s.deletedOnPhone, c.deletedOnPhone) << c.what;
  }
}

TEST(Library, GoneItem) {
  struct Case {
    std::string what;
    std::vector<store::Entry> entries;
    std::string kind, name, created;
    int64_t size;
  };
  // A photo plus a video makes "live", with the photo's name even though the video comes first,
  // and the sizes summed as 10 + 30 = 40. An edited resource alone still reads "photo". Across two
  // versions only the newer one's name and size count: 200, not 300.
  const Case cases[] = {
      {"live",
       {entry("video", "m", "2024-01-01T00:00:00Z", "IMG_1.MOV", 30, "2023-05-01T10:00:00+02:00"),
        entry("photo", "m", "2024-01-01T00:00:00Z", "IMG_1.HEIC", 10, "2023-05-01T10:00:00+02:00")},
       "live",
       "IMG_1.HEIC",
       "2023-05-01T10:00:00+02:00",
       40},
      {"video only",
       {entry("video", "m", "2024-01-01T00:00:00Z", "v.mov", 7, "2023-01-01T00:00:00Z")},
       "video",
       "v.mov",
       "2023-01-01T00:00:00Z",
       7},
      {"edited photo",
       {entry("edited", "m", "2024-01-01T00:00:00Z", "e.jpg", 5, "2023-01-01T00:00:00Z")},
       "photo",
       "e.jpg",
       "2023-01-01T00:00:00Z",
       5},
      {"the newer version's name and size",
       {entry("photo", "old", "2024-01-01T00:00:00Z", "old.jpg", 100, "2023-01-01T00:00:00Z"),
        entry("photo", "new", "2024-02-01T00:00:00Z", "new.jpg", 200, "2023-01-01T00:00:00Z")},
       "photo",
       "new.jpg",
       "2023-01-01T00:00:00Z",
       200},
      {"no created and no file", {entry("photo", "m", "2024-01-01T00:00:00Z", "p.jpg", 1)}, "photo", "p.jpg", "", 1},
  };
  for (const auto& c : cases) {
    // The record's by becomes goneBy, and every gone row comes out safe and gone with no duration.
    store::Gone g;
    g.by = "phone";
    Item i = GoneItem("a", c.entries, g);
    EXPECT_EQ(i.kind, c.kind) << c.what;
    EXPECT_EQ(i.name, c.name) << c.what;
    EXPECT_EQ(i.created, c.created) << c.what;
    EXPECT_EQ(i.size, c.size) << c.what;
    EXPECT_TRUE(i.safe && i.gone) << c.what;
    EXPECT_EQ(i.goneBy, "phone");
    EXPECT_FALSE(i.duration);
  }
}

// Text shows only the code, while the cause stays reachable through Is and Cause. CodeOf looks
// through Errorf and Wrap, and an error with no code reads as kConnection. A string passed to Err
// becomes the cause's text.
TEST(Error, TextIsTheCodeAndTheCauseStaysInTheChain) {
  const qk::Error cause = NewError("no space left on device");
  const qk::Error err = Err(Code::kDisk, cause);
  EXPECT_EQ(err.Text(), "disk");
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(CodeOf(err), Code::kDisk);
  EXPECT_EQ(CodeOf(Errorf("wrapped: {}", Wrap(Err(Code::kNotPaired)))), Code::kNotPaired);
  EXPECT_EQ(CodeOf(NewError("plain")), Code::kConnection);
  EXPECT_EQ(Err(Code::kUnreachable, "open the phone first").Cause()->Text(), "open the phone first");
  EXPECT_FALSE(Err(Code::kBusy).Cause());
}

// Every key is written even at its default, in a fixed order. A kCleared mark serialises as an
// empty string, codes come out in snake case, and an optional that holds an empty vector gives []
// rather than null.
TEST(Json, KeysAlwaysPresentInOrder) {
  Progress p;
  p.device = "dev";
  p.marks = {{"a", Mark::kSending}, {"b", Mark::kCleared}};
  EXPECT_EQ(ToJSON(p).dump(),
            R"({"device":"dev","state":"running","done":0,"total":0,"bytesDone":0,"bytesTotal":0,"file":"",)"
            R"("speed":0.0,"failed":[],"failedCount":0,"safe":null,"freedBytes":0,"marks":{"a":"sending","b":""},)"
            R"("error":"","seq":0})");
  p.state = JobState::kPaused;
  p.error = Code::kDiskFull;
  p.safe = std::vector<std::string>{};
  EXPECT_EQ(ToJSON(p)["error"], "disk_full");
  EXPECT_EQ(ToJSON(p)["safe"].dump(), "[]");

  EXPECT_EQ(ToJSON(Item{}).dump(),
            R"({"id":"","kind":"","name":"","created":"","duration":null,"size":0,"safe":false,"gone":false,)"
            R"("goneBy":""})");
  EXPECT_EQ(ToJSON(Summary{}).dump(), R"({"safeUpTo":"","notSafe":null,"deletedUpTo":"","deletedOnPhone":0})");
  EXPECT_EQ(ToJSON(DeleteEvent{}).dump(),
            R"({"device":"","result":{"deleted":null,"kept":null,"freedBytes":0,"error":""},"error":""})");
  // Positional fields: deleted ids, kept counts per reason, then freed bytes; the error left at
  // its default serialises as "".
  DeleteResult r{std::vector<std::string>{"x"}, std::map<std::string, int64_t>{{"keep_window", 2}}, 9};
  EXPECT_EQ(ToJSON(r).dump(), R"({"deleted":["x"],"kept":{"keep_window":2},"freedBytes":9,"error":""})");
  r.error = Code::kCancelled;
  EXPECT_EQ(ToJSON(r)["error"], "cancelled");
  EXPECT_EQ(ToJSON(Opened{}).dump(),
            R"({"phone":{"key":"","id":"","name":"","model":"","os":"","host":"","port":0,"transport":"",)"
            R"("usb":false,"paired":false,"online":false,"fpPrefix":"","destination":"","autoDelete":false,)"
            R"("keepMonths":0,"keepSince":"","keepCutoff":""},"delete":""})");
  EXPECT_EQ(ToJSON(std::vector<Phone>{}).dump(), "[]");
}

}  // namespace
}  // namespace qk::session::internal
