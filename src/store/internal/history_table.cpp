/*
 * Holds one device's safe-file entries as fixed-size records whose texts live in a TextArena.
 * Records of one asset are chained through next, and the AssetIndex keeps only each chain's first.
 * Put, Find and ByAsset all walk these chains, and make and entryOf pack and unpack a record with
 * its texts in one shared order. No record number is ever removed, so chain links and index values
 * never go stale.
 */
#include "store/internal/history_table.h"

#include <array>
#include <cstring>

#include "base/hex.h"

namespace qk::store {
namespace {

// The value of a lower-case hex digit, else -1 (upper case too: such a text
// is kept as it is).
constexpr auto kNibbles = [] {
  // Every byte maps to -1 except '0'-'9' and 'a'-'f', so 'c' gives 12 and 'C' gives -1.
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  return t;
}();

int nibble(char c) { return kNibbles[static_cast<unsigned char>(c)]; }

// The 32 bytes of a hash written as 64 lower-case hex digits; false for any
// other text, which is then kept as text.
bool packSha(std::string_view text, uint8_t (&out)[32]) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits make a byte, high digit first: "c0" gives 12 << 4 | 0 = 0xC0. On a bad digit the
    // bytes already written stay in out, but they are never read, because kBinarySha stays clear.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::string_view HistoryTable::assetOf(uint32_t record) const {
  return TextArena::Reader(records_[record].texts).Next();
}

uint32_t HistoryTable::folderId(std::string_view folder) {
  if (auto it = folderIds_.find(folder); it != folderIds_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(folders_.size());
  folders_.emplace_back(folder);
  // The map's key views the copy held in the deque rather than folder, which may view the caller's
  // line. Ids run from 0 in first-seen order.
  folderIds_.emplace(folders_.back(), id);
  return id;
}

HistoryTable::Record HistoryTable::make(const EntryView& e) {
  Record r{};
  r.size = e.size;
  r.safeAtSeconds = e.safeAt.seconds.time_since_epoch().count();
  r.safeAtNanos = e.safeAt.nanos;
  r.safeAtOffset = static_cast<int32_t>(e.safeAt.offset.count());
  r.next = AssetIndex::kNone;
  std::string_view tail = e.path;
  r.folder = kNoFolder;
  // "a/b/c.jpg" gives folder "a/b" and tail "c.jpg". "/x" gives folder "" and tail "x", which
  // entryOf rejoins as "/x". A path without '/' is kept whole as its tail.
  if (size_t slash = e.path.rfind('/'); slash != std::string_view::npos) {
    r.folder = folderId(e.path.substr(0, slash));
    tail = e.path.substr(slash + 1);
  }
  if (tail == e.name) r.flags |= kTailIsName;
  if (packSha(e.sha256, r.sha)) r.flags |= kBinarySha;
  // entryOf reads the texts in this order. The two optional ones come last, so their flags alone
  // say whether to read them.
  texts_.Begin();
  texts_.Add(e.asset);
  texts_.Add(e.rid);
  texts_.Add(e.modified);
  texts_.Add(e.name);
  texts_.Add(e.created);
  if (!(r.flags & kTailIsName)) texts_.Add(tail);
  if (!(r.flags & kBinarySha)) texts_.Add(e.sha256);
  r.texts = texts_.Finish();
  return r;
}

void HistoryTable::Put(const EntryView& e) {
  auto keyOf = [this](uint32_t i) { return assetOf(i); };
  uint32_t head = byAsset_.Find(e.asset, keyOf);
  for (uint32_t i = head; i != AssetIndex::kNone; i = records_[i].next) {
    TextArena::Reader t(records_[i].texts);
    t.Next();
    if (t.Next() == e.rid && t.Next() == e.modified) {
      uint32_t next = records_[i].next;
      // Overwriting in place keeps the record's number and its next, so neither the index nor the
      // chain changes.
      records_[i] = make(e);
      records_[i].next = next;
      return;
    }
  }
  auto n = static_cast<uint32_t>(records_.size());
  records_.push_back(make(e));
  if (head == AssetIndex::kNone) {
    byAsset_.Insert(e.asset, n, keyOf);
  } else {
    // A new record of a known asset goes right after the head, so the index keeps its entry: chain
    // 5 → 9 plus new record 12 gives 5 → 12 → 9.
    records_[n].next = records_[head].next;
    records_[head].next = n;
  }
}

Entry HistoryTable::entryOf(std::string_view device, const Record& r) const {
  TextArena::Reader t(r.texts);
  Entry e;
  e.device = device;
  e.asset = t.Next();
  e.rid = t.Next();
  e.modified = t.Next();
  e.name = t.Next();
  e.created = t.Next();
  std::string_view tail = (r.flags & kTailIsName) ? std::string_view(e.name) : t.Next();
  if (r.folder != kNoFolder) {
    e.path.reserve(folders_[r.folder].size() + 1 + tail.size());
    e.path = folders_[r.folder];
    e.path += '/';
  }
  e.path += tail;
  e.sha256 = (r.flags & kBinarySha) ? Hex(std::span<const uint8_t>(r.sha)) : std::string(t.Next());
  e.size = r.size;
  e.safeAt = Time{std::chrono::sys_seconds(std::chrono::seconds(r.safeAtSeconds)), r.safeAtNanos,
                  std::chrono::seconds(r.safeAtOffset)};
  return e;
}

std::optional<Entry> HistoryTable::Find(std::string_view device, std::string_view asset, std::string_view rid,
                                        std::string_view modified) const {
  uint32_t head = byAsset_.Find(asset, [this](uint32_t i) { return assetOf(i); });
  for (uint32_t i = head; i != AssetIndex::kNone; i = records_[i].next) {
    TextArena::Reader t(records_[i].texts);
    t.Next();
    if (t.Next() == rid && t.Next() == modified) return entryOf(device, records_[i]);
  }
  return std::nullopt;
}

std::unordered_map<std::string, std::vector<Entry>> HistoryTable::ByAsset(std::string_view device) const {
  std::unordered_map<std::string, std::vector<Entry>> out;
  out.reserve(byAsset_.Size());
  byAsset_.ForEach([&](uint32_t head) {
    // Each list holds the head first, then the later records newest first: records added as 1, 2,
    // 3 come out as 1, 3, 2.
    std::vector<Entry>& list = out[std::string(assetOf(head))];
    for (uint32_t i = head; i != AssetIndex::kNone; i = records_[i].next) list.push_back(entryOf(device, records_[i]));
  });
  return out;
}

}  // namespace qk::store
