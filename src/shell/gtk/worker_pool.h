// Threads that run blocking work away from the main loop.
#pragma once

#include <atomic>
#include <functional>

typedef struct _GThreadPool GThreadPool;

namespace qk::gtk {

class WorkerPool {
 public:
  // maxThreads < 0: a thread for every task that finds none idle.
  explicit WorkerPool(int maxThreads);
  ~WorkerPool();  // waits for every task, queued ones included
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Push(std::move_only_function<void()> task);

  // No task is queued or running. Each task's end wakes the main loop, so a
  // TurnMainLoopUntil on this sees it.
  bool Idle() const { return pending_.load() == 0; }

 private:
  static void runTask(void* data, void* self);

  GThreadPool* pool_;
  std::atomic<int> pending_ = 0;
};

}  // namespace qk::gtk
