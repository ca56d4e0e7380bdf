// The toolkit's native folder chooser (the desktop portal's where there is
// one), for the App's folder hook, which is called on a worker thread.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/result.h"

typedef struct _GtkWindow GtkWindow;

namespace qk::gtk {

class FolderDialog {
 public:
  // How work reaches the main loop; tests hold it there.
  using Poster = std::function<void(std::move_only_function<void()>)>;

  explicit FolderDialog(Poster post = {});
  FolderDialog(const FolderDialog&) = delete;
  FolderDialog& operator=(const FolderDialog&) = delete;

  // The window the dialog belongs to; main thread.
  void SetParent(GtkWindow* parent);

  // Shows the chooser on the main thread, opening in start (when it is not
  // empty), allowing a new folder, and waits for the choice: the folder, or
  // the empty text when the person cancelled. Never on the main thread.
  Result<std::string> Choose(const std::string& start);

  // The window is gone for good: an open chooser closes as if cancelled, and
  // any chooser asked for since, shown or not yet, answers the empty text at
  // once. Without this a request that reached the main loop just after the
  // window closed would open a chooser belonging to no window. Main thread.
  void Close();

 private:
  struct Pending;
  void show(const std::string& start, std::shared_ptr<std::promise<Result<std::string>>> answer);

  Poster post_;
  GtkWindow* parent_ = nullptr;    // main thread only
  std::shared_ptr<Pending> open_;  // main thread only
  std::atomic<bool> closed_ = false;
};

}  // namespace qk::gtk
