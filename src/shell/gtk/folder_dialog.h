// The toolkit's native folder chooser (the desktop portal's where there is
// one), for the App's folder hook, which is called on a worker thread.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "base/result.h"

typedef struct _GtkWindow GtkWindow;

namespace qk::gtk {

class FolderDialog {
 public:
  FolderDialog() = default;
  FolderDialog(const FolderDialog&) = delete;
  FolderDialog& operator=(const FolderDialog&) = delete;

  // The window the dialog belongs to, or null once it is gone; main thread.
  void SetParent(GtkWindow* parent);

  // Shows the chooser on the main thread, opening in start (when it is not
  // empty), allowing a new folder, and waits for the choice: the folder, or
  // the empty text when the person cancelled. Never on the main thread.
  Result<std::string> Choose(const std::string& start);

  // Closes an open chooser as if cancelled; main thread.
  void CancelOpen();

 private:
  struct Pending;
  void show(const std::string& start, std::shared_ptr<std::promise<Result<std::string>>> answer);

  GtkWindow* parent_ = nullptr;
  std::shared_ptr<Pending> open_;  // main thread only
};

}  // namespace qk::gtk
