// Flushes a file that is still being written, on a thread of its own, each
// time another `every` bytes have reached it. Without it the disk gets the
// whole of a large file only at the flush before verifying, and the copy
// waits for all of it; with it the disk writes while the rest arrives.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.h"
#include "platform/file.h"

namespace qk::transfer {

class SideFlusher {
 public:
  // file must outlive the flusher.
  SideFlusher(platform::File& file, int64_t every);
  ~SideFlusher();
  SideFlusher(const SideFlusher&) = delete;
  SideFlusher& operator=(const SideFlusher&) = delete;

  // The file now holds n bytes (a resumed file counts its earlier ones).
  void Wrote(int64_t n);
  // Waits for a flush under way and ends the thread. The first failed flush,
  // if any: it must reach the caller, as after a failed flush the system may
  // call the next one good although the bytes never reached the disk.
  Result<void> Finish();

 private:
  void loop();

  platform::File& file_;
  const int64_t every_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t asked_ = 0;  // bytes written when the last flush was asked for
  bool want_ = false;
  bool stop_ = false;
  std::optional<Error> err_;
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace qk::transfer
