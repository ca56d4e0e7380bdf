/*
 * Runs pushed move-only callables on a GLib thread pool, counting each one from Push until it has
 * finished and been destroyed, and waking the main loop after every task so a waiter can poll
 * Idle.
 */
#include "shell/gtk/worker_pool.h"

#include <glib.h>

#include "shell/gtk/main_thread.h"

namespace qk::gtk {

namespace {

using Task = std::move_only_function<void()>;

}  // namespace

void WorkerPool::runTask(void* data, void* self) {
  Task* task = static_cast<Task*>(data);
  (*task)();
  delete task;
  // The count drops only after the task and its captures are gone, so Idle cannot report true
  // while a capture is still alive.
  static_cast<WorkerPool*>(self)->pending_.fetch_sub(1);
  WakeMainLoop();
}

WorkerPool::WorkerPool(int maxThreads) : pool_(g_thread_pool_new(runTask, this, maxThreads, FALSE, nullptr)) {}

WorkerPool::~WorkerPool() { g_thread_pool_free(pool_, FALSE, TRUE); }

void WorkerPool::Push(std::move_only_function<void()> task) {
  pending_.fetch_add(1);
  g_thread_pool_push(pool_, new Task(std::move(task)), nullptr);
}

}  // namespace qk::gtk
