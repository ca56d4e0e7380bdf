// The building blocks of the store's compact in-memory logs: texts packed back
// to back in blocks that never move, and a hash index from an asset
// identifier to a record number that holds nothing but numbers. Internal to
// the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace qk::store {

// Length-prefixed texts, written one record at a time and read back in the
// same order.
class TextArena {
 public:
  // Starts a record; Add its texts, then Finish gives where it begins.
  void Begin() { record_.clear(); }
  void Add(std::string_view text);
  const char* Finish();

  // Reads the texts of a record in the order they were added.
  class Reader {
   public:
    explicit Reader(const char* p) : p_(p) {}
    std::string_view Next();

   private:
    const char* p_;
  };

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = kBlock;  // in the last block; full before the first
  std::vector<char> record_;
};

// Open addressing over record numbers; the key of a record is asked of keyOf,
// so the index keeps no copy of it, only 32 bits of its hash, which spare most
// visits to records of other keys. Records of one key are chained by their
// owner; the index knows only each chain's first.
class AssetIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The first record of key, or kNone.
  template <class KeyOf>
  uint32_t Find(std::string_view key, const KeyOf& keyOf) const {
    if (slots_.empty()) return kNone;
    uint64_t s = slots_[slotOf(key, hashOf(key), keyOf)];
    return s == 0 ? kNone : static_cast<uint32_t>(s) - 1;
  }
  // Makes record the first of key, which must not be in the index.
  template <class KeyOf>
  void Insert(std::string_view key, uint32_t record, const KeyOf& keyOf) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    uint32_t h = hashOf(key);
    slots_[slotOf(key, h, keyOf)] = uint64_t{h} << 32 | (record + 1);
    ++size_;
  }
  size_t Size() const { return size_; }
  // Every chain's first record, in no defined order.
  template <class F>
  void ForEach(F f) const {
    for (uint64_t s : slots_) {
      if (s != 0) f(static_cast<uint32_t>(s) - 1);
    }
  }

 private:
  static uint32_t hashOf(std::string_view key) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(key) >> 16);
  }
  // Where key is, or the empty slot where it goes.
  template <class KeyOf>
  size_t slotOf(std::string_view key, uint32_t h, const KeyOf& keyOf) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint64_t s = slots_[i];
      if (s == 0 || (static_cast<uint32_t>(s >> 32) == h && keyOf(static_cast<uint32_t>(s) - 1) == key)) return i;
    }
  }
  void grow();

  std::vector<uint64_t> slots_;  // the key's hash << 32 | record + 1; 0 is empty
  size_t size_ = 0;
};

}  // namespace qk::store
