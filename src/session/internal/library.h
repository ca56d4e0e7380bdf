// The library view's pure rules: the rows of gone assets, the newest verified
// version of an asset, oldest-first ordering and the summary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc3339.h"
#include "protocol/records.h"
#include "session/records.h"
#include "store/records.h"

namespace qk::session::internal {

// The order of an asset's files within one version: photo, video, edited,
// editedvideo, alternate, then any other.
int ResourceRank(std::string_view rid);

// The entries of the newest version (that of the latest safeAt; the first of
// equal times), ordered by ResourceRank, stably. entries must not be empty.
std::vector<store::Entry> LatestVersion(const std::vector<store::Entry>& entries);

// The instant of a created text; one that does not read as RFC 3339 sorts
// before every real time.
Time CreatedInstant(std::string_view created);

// Sorts list stably by the created text that createdOf gives, as instants,
// oldest first.
template <class T, class F>
void OldestFirst(std::vector<T>& list, F createdOf) {
  std::vector<std::pair<Time, size_t>> keys;
  keys.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) keys.emplace_back(CreatedInstant(createdOf(list[i])), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return Before(a.first, b.first); });
  std::vector<T> sorted;
  sorted.reserve(list.size());
  for (const auto& k : keys) sorted.push_back(std::move(list[k.second]));
  list = std::move(sorted);
}
inline void OldestFirst(std::vector<Item>& items) {
  OldestFirst(items, [](const Item& i) -> const std::string& { return i.created; });
}
inline void OldestFirst(std::vector<protocol::Asset>& assets) {
  OldestFirst(assets, [](const protocol::Asset& a) -> const std::string& { return a.created; });
}

// The row of an asset gone from the phone, from its history entries (not
// empty) and its gone record.
Item GoneItem(std::string_view id, const std::vector<store::Entry>& entries, const store::Gone& record);

// Up to which date every item is safe and gone, and how many the phone deleted.
Summary Summarize(const std::vector<Item>& items);

// The name shown for an asset: its first resource's, or its identifier.
std::string FirstName(const protocol::Asset& asset);
// The sum of the sizes the phone gave for the asset's resources (those without
// a size add nothing).
int64_t GivenSize(const protocol::Asset& asset);

}  // namespace qk::session::internal
