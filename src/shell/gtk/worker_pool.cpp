#include "shell/gtk/worker_pool.h"

#include <glib.h>

namespace qk::gtk {

namespace {

using Task = std::move_only_function<void()>;

void runTask(gpointer data, gpointer) {
  Task* task = static_cast<Task*>(data);
  (*task)();
  delete task;
}

}  // namespace

WorkerPool::WorkerPool(int maxThreads) : pool_(g_thread_pool_new(runTask, nullptr, maxThreads, FALSE, nullptr)) {}

WorkerPool::~WorkerPool() { g_thread_pool_free(pool_, FALSE, TRUE); }

void WorkerPool::Push(std::move_only_function<void()> task) {
  g_thread_pool_push(pool_, new Task(std::move(task)), nullptr);
}

}  // namespace qk::gtk
