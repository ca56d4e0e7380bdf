#include "transfer/internal/side_flusher.h"

namespace qk::transfer {

SideFlusher::SideFlusher(platform::File& file, int64_t every)
    : file_(file), every_(every), thread_([this] { loop(); }) {}

SideFlusher::~SideFlusher() { (void)Finish(); }

void SideFlusher::Wrote(int64_t n) {
  std::lock_guard lock(mu_);
  if (n - asked_ < every_) return;
  asked_ = n;
  want_ = true;
  cv_.notify_one();
}

Result<void> SideFlusher::Finish() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
  if (err_) return Fail(*err_);
  return {};
}

void SideFlusher::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || want_; });
    // What is left when stopping is flushed by the caller, which knows
    // whether the file is whole.
    if (stop_) return;
    want_ = false;
    lock.unlock();
    auto flushed = file_.Sync();
    lock.lock();
    if (!flushed && !err_) err_ = flushed.error();
  }
}

}  // namespace qk::transfer
