// Semaphore: a counting semaphore whose Acquire gives up when its context ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"

namespace qk {

class Semaphore {
 public:
  explicit Semaphore(int64_t permits) : permits_(permits) {}

  // Waits for a permit; fails with the context's reason if it ends first.
  Result<void> Acquire(const Context& ctx);
  bool TryAcquire();
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t permits_;
};

}  // namespace qk
