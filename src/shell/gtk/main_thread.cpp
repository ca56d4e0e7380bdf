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

}  // namespace qk::gtk
