#include "shell/gtk/main_thread.h"

#include <glib.h>

namespace qk::gtk {

namespace {

using Task = std::move_only_function<void()>;

gboolean runOnce(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void dropTask(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void PostToMain(std::move_only_function<void()> fn) {
  // Idle sources of one priority run in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new Task(std::move(fn)), dropTask);
}

void TurnMainLoopUntil(const std::function<bool()>& done) {
  // A wake that comes between the check and the wait is not lost: it leaves
  // the context's wake-up signal set, and the next wait returns at once.
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

void WakeMainLoop() { g_main_context_wakeup(nullptr); }

}  // namespace qk::gtk
