/*
 * Holds gone records in a vector, found by asset through byAsset_, with their texts packed into an
 * arena. Put overwrites the record already held for an asset, or appends and indexes a new one.
 * Find unpacks a record back into a Gone. The asset is always a record's first text, which is what
 * the index's key callback reads.
 */
#include "store/internal/gone_table.h"

namespace qk::store {

void GoneTable::Put(const GoneView& g) {
  auto keyOf = [this](uint32_t i) { return TextArena::Reader(records_[i].texts).Next(); };
  uint32_t at = byAsset_.Find(g.asset, keyOf);
  // Only a by other than "quaylark" and "phone" is stored as text, so a second text exists just
  // for kByOther.
  By by = g.by == "quaylark" ? kByQuaylark : g.by == "phone" ? kByPhone : kByOther;
  texts_.Begin();
  texts_.Add(g.asset);
  if (by == kByOther) texts_.Add(g.by);
  Record r{texts_.Finish(),
           g.at.seconds.time_since_epoch().count(),
           g.at.nanos,
           static_cast<int32_t>(g.at.offset.count()),
           by,
           g.back};
  if (at != AssetIndex::kNone) {
    records_[at] = r;
    return;
  }
  records_.push_back(r);
  byAsset_.Insert(g.asset, static_cast<uint32_t>(records_.size() - 1), keyOf);
}

std::optional<Gone> GoneTable::Find(std::string_view device, std::string_view asset) const {
  uint32_t at = byAsset_.Find(asset, [this](uint32_t i) { return TextArena::Reader(records_[i].texts).Next(); });
  if (at == AssetIndex::kNone) return std::nullopt;
  const Record& r = records_[at];
  TextArena::Reader t(r.texts);
  Gone g;
  // The device is not stored; Find returns the caller's.
  g.device = device;
  g.asset = t.Next();
  g.at = Time{std::chrono::sys_seconds(std::chrono::seconds(r.atSeconds)), r.atNanos, std::chrono::seconds(r.atOffset)};
  g.by = r.by == kByQuaylark ? "quaylark" : r.by == kByPhone ? "phone" : std::string(t.Next());
  g.back = r.back;
  return g;
}

}  // namespace qk::store
