// The session's own tasks (the transfer job and the automatic deletion): each
// on a thread of its own, all joined before the session goes away.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qk::session::internal {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Join(); }

  // Runs f on a thread of its own. Threads of tasks that have ended are
  // joined here, so they do not pile up over a long run.
  template <class F>
  void Spawn(F&& f) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    reapLocked();
    tasks_.push_back(Task{std::thread([fn = std::forward<F>(f), ended]() mutable {
                            fn();
                            // Nothing of the session is touched after this.
                            ended->store(true, std::memory_order_release);
                          }),
                          ended});
  }

  // Waits for every task, also those that tasks start while it waits.
  void Join() {
    for (;;) {
      std::vector<Task> taken;
      {
        std::lock_guard lock(mu_);
        taken.swap(tasks_);
      }
      if (taken.empty()) return;
      for (auto& t : taken) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  void reapLocked() {
    std::erase_if(tasks_, [](Task& t) {
      if (!t.ended->load(std::memory_order_acquire)) return false;
      t.thread.join();
      return true;
    });
  }

  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace qk::session::internal
