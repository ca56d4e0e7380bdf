/*
 * Counting semaphore whose Acquire waits on a condition variable that the context's end also
 * wakes.
 */
#include "base/semaphore.h"

namespace qk {

Result<void> Semaphore::Acquire(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  // Notifying under mu_ keeps the wake-up from slipping in between the wait's predicate check and
  // its blocking.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return permits_ > 0 || ctx.Done(); });
  if (permits_ > 0) {
    --permits_;
    return {};
  }
  return Fail(*ctx.Err());
}

bool Semaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (permits_ <= 0) return false;
  --permits_;
  return true;
}

void Semaphore::Release() {
  std::lock_guard lock(mu_);
  ++permits_;
  cv_.notify_one();
}

}  // namespace qk
