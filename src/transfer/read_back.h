// Reading copies back from the disk and proving them against the SHA-256 the
// history recorded, just before the phone is asked to let go of the
// originals: a copy that rotted, or that a program rewrote in place, must not
// cost the only sound original.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace qk::transfer {

// A copy as the history recorded it.
struct Copy {
  std::string path;
  int64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
};

// How a copy read back: as recorded; with other bytes of the recorded size;
// or missing, unreadable, shorter or longer than recorded.
enum class Verdict { kSound, kChanged, kMissing };

struct ReadBackOptions {
  size_t chunk = 1 << 20;  // bytes per read; a multiple of platform::kColdAlign
  int ahead = 4;           // chunks read ahead of the hashing, across files too
};

// Reads the copies from the disk in the given order on a thread of its own
// (the next file's first chunks while the last of one is still hashed) and
// hashes them on the calling thread. told gets each copy's index and verdict
// in order, on the calling thread. Fails with the context's error when it
// ends first: the copies not yet told were not checked.
Result<void> ReadBack(const Context& ctx, std::span<const Copy> copies,
                      const std::function<void(size_t, Verdict)>& told, ReadBackOptions opts = {});

}  // namespace qk::transfer
