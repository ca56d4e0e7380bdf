/*
 * Holds the library view's pure rules. These rank an asset's files, pick the newest verified
 * version from history entries, turn a created text into a sortable instant, build the row of an
 * asset gone from the phone and summarise rows oldest first. GoneItem relies on LatestVersion,
 * whose first entry gives the row's name and date. Summarize sorts a copy of the rows with
 * OldestFirst, which is keyed by CreatedInstant.
 */
#include "session/internal/library.h"

#include <chrono>

#include "platform/file_info.h"
#include "platform/local_time.h"

namespace qk::session::internal {

int ResourceRank(std::string_view rid) {
  static constexpr std::string_view kOrder[] = {"photo", "video", "edited", "editedvideo", "alternate"};
  for (int i = 0; i < 5; ++i) {
    if (rid == kOrder[i]) return i;
  }
  // Every unlisted name shares rank 5, so such files follow all listed kinds and keep their order
  // under the stable sort.
  return 5;
}

std::vector<store::Entry> LatestVersion(const std::vector<store::Entry>& entries) {
  // The front entry is read, so the list must not be empty.
  const store::Entry* newest = &entries.front();
  for (const auto& e : entries) {
    if (Before(newest->safeAt, e.safeAt)) newest = &e;
  }
  std::vector<store::Entry> kept;
  for (const auto& e : entries) {
    // A version is told apart by its modified text, so every entry sharing the newest entry's
    // modified value is kept.
    if (e.modified == newest->modified) kept.push_back(e);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const store::Entry& a, const store::Entry& b) {
    return ResourceRank(a.rid) < ResourceRank(b.rid);
  });
  return kept;
}

Time CreatedInstant(std::string_view created) {
  if (auto t = ParseRFC3339(created)) return *t;
  // Earlier than any time a text can name (years from 0000).
  Time earliest;
  // Half the lowest int64 second count lies far before year 0000, so unreadable texts sort first.
  earliest.seconds = std::chrono::sys_seconds(std::chrono::seconds(std::numeric_limits<int64_t>::min() / 2));
  return earliest;
}

namespace {

// The copy's modification time with the laptop's offset, or empty.
std::string modifiedOnLaptop(const std::string& path) {
  if (path.empty()) return "";
  auto info = platform::Stat(path);
  if (!info) return "";
  return FormatRFC3339(platform::LocalTimeOf(info->modified));
}

}  // namespace

Item GoneItem(std::string_view id, const std::vector<store::Entry>& entries, const store::Gone& record) {
  const std::vector<store::Entry> kept = LatestVersion(entries);
  bool photo = false, video = false;
  int64_t size = 0;
  for (const auto& e : kept) {
    photo = photo || e.rid == "photo";
    video = video || e.rid == "video";
    size += e.size;
  }
  Item item;
  item.id = std::string(id);
  item.kind = photo && video ? "live" : (video ? "video" : "photo");
  item.name = kept.front().name;
  // A missing created text falls back to the laptop copy's modification time, or to empty when the
  // path is empty or cannot be read.
  item.created = !kept.front().created.empty() ? kept.front().created : modifiedOnLaptop(kept.front().path);
  item.size = size;
  item.safe = true;
  item.gone = true;
  item.goneBy = record.by;
  return item;
}

Summary Summarize(const std::vector<Item>& items) {
  std::vector<Item> sorted = items;
  OldestFirst(sorted);
  Summary s;
  for (const auto& i : sorted) {
    if (!i.safe) {
      // safeUpTo stops at the first unsafe row in date order. For rows safe, safe, unsafe, safe it
      // holds the second row's date, and notSafe is the third row.
      s.notSafe = i;
      break;
    }
    s.safeUpTo = i.created;
  }
  for (const auto& i : sorted) {
    if (!i.gone) break;
    s.deletedUpTo = i.created;
  }
  for (const auto& i : sorted) {
    if (i.gone && i.goneBy == "phone") ++s.deletedOnPhone;
  }
  return s;
}

std::string FirstName(const protocol::Asset& asset) {
  if (!asset.resources.empty() && !asset.resources.front().name.empty()) return asset.resources.front().name;
  return asset.id;
}

int64_t GivenSize(const protocol::Asset& asset) {
  int64_t sum = 0;
  for (const auto& r : asset.resources) sum += r.size.value_or(0);
  return sum;
}

}  // namespace qk::session::internal
