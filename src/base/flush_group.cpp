#include "base/flush_group.h"

namespace qk {

FlushGroup::FlushGroup(std::function<Result<void>()> flush, std::function<void()> undo)
    : flush_(std::move(flush)), undo_(std::move(undo)) {}

void FlushGroup::endLocked(Round& round, std::optional<Error> err) {
  if (!err) {
    for (auto& fn : round.durable) fn();
  }
  round.durable.clear();
  round.err = std::move(err);
  round.done = true;
}

Result<void> FlushGroup::Commit(const std::function<Result<void>()>& change, std::function<void()> durable) {
  std::unique_lock lock(mu_);
  QK_TRY(change());
  std::shared_ptr<Round> round = next_;
  ++round->waiting;
  if (durable) round->durable.push_back(std::move(durable));
  while (!round->done) {
    if (flushing_) {
      cv_.wait(lock);
      continue;
    }
    // No flush is under way and this change's round has not ended, so it has
    // not begun either: it is the gathering one, and this writer flushes it.
    flushing_ = true;
    next_ = std::make_shared<Round>();
    lock.unlock();
    auto flushed = flush_();
    lock.lock();
    if (flushed) {
      endLocked(*round, std::nullopt);
    } else {
      if (undo_) undo_();
      // The changes made while this flush ran were taken back with it.
      endLocked(*next_, flushed.error());
      next_ = std::make_shared<Round>();
      endLocked(*round, flushed.error());
    }
    flushing_ = false;
    cv_.notify_all();
  }
  --round->waiting;
  if (round->err) return Fail(*round->err);
  return {};
}

void FlushGroup::WhenQuiet(const std::function<void()>& fn) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !flushing_ && next_->waiting == 0; });
  fn();
}

}  // namespace qk
