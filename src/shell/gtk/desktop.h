// quaylark, the desktop program: one native window whose web view shows the
// built interface, talking to the same App as quaylark-web. It keeps the
// laptop from suspending or logging out while a transfer or a deletion runs,
// tells by a notification how a job ended when the window is in the
// background, and lets the page ask before the window closes during a job.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/app.h"
#include "base/result.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace qk::gtk {

// The window, as the program opens it.
struct WindowLook {
  const char* title = "Quaylark";
  int width = 1180;
  int height = 760;
  int minWidth = 960;
  int minHeight = 640;
  // Fills the window until the page paints: #F2EFF8, opaque.
  uint8_t red = 242, green = 239, blue = 248, alpha = 255;
};

// The application's unique name: a second start hands over to the first.
inline constexpr const char* kApplicationId = "org.quaylark.Quaylark";

struct DesktopOptions {
  app::AppOptions app{};
  WindowLook window{};
  std::string applicationId = kApplicationId;
  // The folder chooser; unset: the toolkit's native one.
  std::function<Result<std::string>(const std::string& start)> chooseFolder{};
  // Called on the main thread once the window and its view exist, and on
  // every activation (the first included). For tests that look inside.
  std::function<void(GtkWindow*, WebKitWebView*)> onWindow{};
  std::function<void(GtkWindow*)> onActivate{};
};

// Runs the program until its window has closed and gives the exit status: 0,
// or 1 after writing "Error: …" on standard error when it cannot start (no
// display, or another program holds the settings folder). A second start
// brings the first window forward and ends with 0 once its request is on the
// session bus.
int RunDesktop(DesktopOptions opts);

}  // namespace qk::gtk
