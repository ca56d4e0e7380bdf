// Threads that run blocking work away from the main loop.
#pragma once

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

 private:
  GThreadPool* pool_;
};

}  // namespace qk::gtk
