/*
 * Stores each text as its base-128 length followed by its bytes. Each finished record is copied
 * whole into one block, so a Reader walks it by pointer alone. The asset index is rebuilt at
 * double size, starting from 64 slots.
 */
#include "store/internal/packed.h"

#include <cstring>

namespace qk::store {

void TextArena::Add(std::string_view text) {
  size_t n = text.size();
  // Low seven bits come first, with the high bit set on every byte but the last: a length of 300
  // is written as 0xAC, 0x02.
  while (n >= 0x80) {
    record_.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  record_.push_back(static_cast<char>(n));
  record_.insert(record_.end(), text.begin(), text.end());
}

const char* TextArena::Finish() {
  size_t n = record_.size();
  if (n > kBlock - used_) {
    // A record larger than a block gets a block of its own.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(std::max(n, kBlock)));
    used_ = 0;
  }
  char* p = blocks_.back().get() + used_;
  std::memcpy(p, record_.data(), n);
  used_ += n;
  // A 100000-byte record gets a block of that size and leaves used_ at 100000. Clamping it to
  // kBlock makes the next nonempty record start a new block.
  if (used_ > kBlock) used_ = kBlock;  // an oversized block takes no more
  return p;
}

std::string_view TextArena::Reader::Next() {
  size_t n = 0;
  int shift = 0;
  for (;;) {
    unsigned char b = static_cast<unsigned char>(*p_++);
    n |= static_cast<size_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
    shift += 7;
  }
  std::string_view text(p_, n);
  p_ += n;
  return text;
}

void AssetIndex::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
  size_t mask = slots_.size() - 1;
  for (uint64_t s : old) {
    if (s == 0) continue;
    // Each entry keeps its record number. The probe starts from the hash stored in the top 32
    // bits, so no key is read.
    size_t i = (s >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace qk::store
