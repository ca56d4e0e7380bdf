// Group flushing: writers that change something at about the same moment (a
// log, a folder) share one flush of it instead of paying one each. A writer
// returns only after a flush that began after its own change has ended well,
// so nothing is reported before it is on stable storage.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/result.h"

namespace qk {

class FlushGroup {
 public:
  // flush makes every change made so far durable; it runs outside the
  // group's lock, one at a time. undo runs under the lock after a flush
  // failed, and takes back every change made since the last flush that ended
  // well: all of those fail, also the ones made while the failed flush ran.
  explicit FlushGroup(std::function<Result<void>()> flush, std::function<void()> undo = {});
  FlushGroup(const FlushGroup&) = delete;
  FlushGroup& operator=(const FlushGroup&) = delete;

  // Runs change under the group's lock (a failure is returned at once and
  // nothing waits), then waits for a flush that began after it, running that
  // flush itself when none is under way. Once the flush ended well, durable
  // runs under the lock, in the order of the changes, before Commit returns;
  // after a failed flush it does not run and the flush's error is returned.
  Result<void> Commit(const std::function<Result<void>()>& change, std::function<void()> durable = {});

  // Runs fn under the group's lock once no flush is under way and no change
  // waits for one, so it may close what the flush works on.
  void WhenQuiet(const std::function<void()>& fn);

 private:
  // The changes that one flush covers: those made after the flush before it
  // began and before this one begins.
  struct Round {
    bool done = false;
    std::optional<Error> err;
    size_t waiting = 0;
    std::vector<std::function<void()>> durable;
  };

  void endLocked(Round& round, std::optional<Error> err);

  const std::function<Result<void>()> flush_;
  const std::function<void()> undo_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool flushing_ = false;
  std::shared_ptr<Round> next_ = std::make_shared<Round>();  // gathering changes
};

}  // namespace qk
