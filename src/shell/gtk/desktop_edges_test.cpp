// The desktop window at its edges, each with a call held open at the moment
// that matters: a folder dialog asked for just as the window closes, a call
// that waits for the main loop after the loop has ended, and events sent
// once the channel is gone. Needs a display (under_display.sh), no network.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/gtk/folder_dialog.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/method_channel.h"
#include "shell/gtk/worker_pool.h"

namespace qk::gtk {
namespace {

using namespace std::chrono_literals;

class DesktopEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !gtk_init_check()) GTEST_SKIP() << "no display: run under under_display.sh";
  }
  // Runs what is ready on the main loop, without waiting for more.
  static void settle() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  static guint toplevels() { return g_list_model_get_n_items(gtk_window_get_toplevels()); }
};

// The page asks for a folder; the request is on its way to the main loop
// when the window closes. The chooser must not open, belonging to no window,
// and the call must end as a cancel.
TEST_F(DesktopEdges, AFolderDialogAskedForAsTheWindowClosesNeverOpens) {
  std::promise<std::move_only_function<void()>> posted;
  FolderDialog dialog([&](std::move_only_function<void()> task) { posted.set_value(std::move(task)); });
  GtkWidget* window = gtk_window_new();
  dialog.SetParent(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
  settle();

  std::promise<Result<std::string>> chosen;
  std::thread worker([&] { chosen.set_value(dialog.Choose("/tmp")); });
  std::move_only_function<void()> show = posted.get_future().get();
  dialog.Close();
  gtk_window_destroy(GTK_WINDOW(window));
  settle();
  const guint before = toplevels();

  show();
  settle();
  const guint after = toplevels();
  if (after != before) dialog.Close();  // a chooser opened after all: let the call end
  worker.join();
  EXPECT_EQ(after, before) << "a chooser opened after its window had closed";
  auto answer = chosen.get_future().get();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "");
}

// A call is held until the run's main loop has returned, then needs the main
// loop (as opening a photo with the desktop's viewer does). The end of the
// run keeps the loop turning until the call has its answer.
TEST_F(DesktopEdges, ACallThatNeedsTheMainLoopAfterItEndedIsAnswered) {
  auto pool = std::make_unique<WorkerPool>(-1);
  std::promise<void> letGo;
  std::atomic<int> answer = 0;
  pool->Push([&, go = letGo.get_future()]() mutable {
    go.wait();
    std::promise<int> onMain;
    auto got = onMain.get_future();
    PostToMain([&onMain] { onMain.set_value(7); });
    answer = got.get();
  });
  // Nobody turns the loop any more; the call goes on only now.
  letGo.set_value();
  TurnMainLoopUntil([&] { return pool->Idle(); });
  EXPECT_EQ(answer.load(), 7);
  pool.reset();
}

// The session's last events come while the App is destroyed, which may be
// after the channel: they reach the channel's sink, which drops and counts
// them, never freed memory.
TEST_F(DesktopEdges, EventsSentOnceTheChannelIsGoneAreDropped) {
  WorkerPool pool(1);
  std::shared_ptr<MethodChannel::Events> sink;
  std::vector<std::string> watched;
  {
    MethodChannel channel(pool, nullptr);
    channel.Watch([&](const EventQueue::Event& e) { watched.push_back(e.name); });
    sink = channel.Sink();
    // No view: the event is watched, then dropped.
    sink->Emit("transfer", R"({"device":"d","state":"running","marks":{}})");
    settle();
  }
  std::thread([&] {
    sink->Emit("transfer", R"({"device":"d","state":"paused","marks":{}})");
    sink->Emit("delete", R"({"device":"d"})");
  }).join();
  settle();
  EXPECT_EQ(sink->Dropped(), 3u);
  EXPECT_EQ(watched, std::vector<std::string>{"transfer"});
}

}  // namespace
}  // namespace qk::gtk
