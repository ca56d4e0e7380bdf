// One phone's gone log in a compact form: for each asset its newest record,
// the asset's identifier packed once and the usual "by" texts as a number.
// Internal to the store.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "store/internal/own_line.h"
#include "store/internal/packed.h"
#include "store/records.h"

namespace qk::store {

class GoneTable {
 public:
  // Stores g (its device is the table's) as the asset's newest record.
  void Put(const GoneView& g);
  std::optional<Gone> Find(std::string_view device, std::string_view asset) const;
  void ShrinkToFit() { records_.shrink_to_fit(); }

 private:
  enum By : uint8_t { kByQuaylark, kByPhone, kByOther };
  // Packed texts: the asset, then the "by" text when it is kByOther.
  struct Record {
    const char* texts;
    int64_t atSeconds;
    uint32_t atNanos;
    int32_t atOffset;
    By by;
    bool back;
  };

  TextArena texts_;
  std::vector<Record> records_;
  AssetIndex byAsset_;
};

}  // namespace qk::store
