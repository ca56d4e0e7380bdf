// One phone's history of safe files in a compact form: the texts of an entry
// packed into one run of bytes, the hash as 32 bytes, the folder of every copy
// kept once however many copies it holds, and an index by asset that holds
// only numbers. Internal to the store.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/internal/own_line.h"
#include "store/internal/packed.h"
#include "store/records.h"

namespace qk::store {

class HistoryTable {
 public:
  // Stores e (its device is the table's) under (asset, rid, modified),
  // replacing the entry with that key.
  void Put(const EntryView& e);
  std::optional<Entry> Find(std::string_view device, std::string_view asset, std::string_view rid,
                            std::string_view modified) const;
  // Asset identifier -> its entries, as Store::SafeAssets gives them.
  std::unordered_map<std::string, std::vector<Entry>> ByAsset(std::string_view device) const;
  // The number of keys.
  size_t Count() const { return records_.size(); }
  // Gives back the room that growing left spare (after loading).
  void ShrinkToFit() { records_.shrink_to_fit(); }

 private:
  static constexpr uint32_t kNoFolder = UINT32_MAX;
  enum Flags : uint8_t {
    kBinarySha = 1,   // sha holds the hash; otherwise its text is packed
    kTailIsName = 2,  // the copy's file name equals name and is not packed
  };
  // Packed texts, in order: asset, rid, modified, name, created, the path's
  // last part (unless kTailIsName), the hash's text (unless kBinarySha).
  struct Record {
    const char* texts;
    int64_t size;
    int64_t safeAtSeconds;
    uint32_t safeAtNanos;
    int32_t safeAtOffset;
    uint32_t folder;  // the path up to its last '/', or kNoFolder
    uint32_t next;    // the next record of the same asset, or AssetIndex::kNone
    uint8_t flags;
    uint8_t sha[32];
  };

  Record make(const EntryView& e);
  Entry entryOf(std::string_view device, const Record& r) const;
  std::string_view assetOf(uint32_t record) const;
  uint32_t folderId(std::string_view folder);

  TextArena texts_;
  std::vector<Record> records_;
  AssetIndex byAsset_;
  std::deque<std::string> folders_;  // a deque, so views into it stay valid
  std::unordered_map<std::string_view, uint32_t> folderIds_;
};

}  // namespace qk::store
