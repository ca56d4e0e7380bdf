// The Windows front of the web shell: the page in an application window of
// Edge with a profile of the program's own, the program living as long as
// that window; the default browser, when the person agrees, where Edge is
// missing; the system's folder dialog.
//
// The window's end is the end of the Edge processes started for it, which a
// job object keeps together (ProcessGroup). That is a fact the system states,
// where a page's event stream going quiet is a guess that a sleeping laptop
// or a reloaded page would also make.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "shell/web/run.h"
#include "shell/windows/edge_command.h"
#include "shell/windows/process_group.h"

namespace qk::shell {

struct EdgeFrontOptions {
  int width = 1180;
  int height = 760;
  // Serving without a page (--no-browser, for tests): nothing is shown and
  // the program ends when its standard input, a pipe, is closed.
  bool serveOnly = false;
  ProcessGroupOptions group{};
};

class EdgeFront : public web::Front {
 public:
  explicit EdgeFront(EdgeFrontOptions opts = {});

  Result<void> Show(const std::string& link) override;
  void WaitForEnd() override;
  Result<std::string> ChooseFolder(const Context& ctx, const std::string& start) override;

  // A later start of the program asks for its window: brings the window to
  // the front, or shows the page once more where none is left open. False
  // once the program is ending; true while it is starting (the window is
  // about to open).
  bool ComeForward();

 private:
  enum class Shown { kNotYet, kEdge, kBrowser, kNothing };

  // Starts Edge with the page in the program's process group.
  Result<void> startEdge();
  // Brings a window of the group forward; false when it has none.
  bool raiseWindow();

  EdgeFrontOptions opts_;
  std::mutex mu_;
  Shown shown_ = Shown::kNotYet;  // under mu_
  bool ending_ = false;           // under mu_
  std::string link_;
  EdgeLaunch launch_;
  std::optional<ProcessGroup> group_;
};

}  // namespace qk::shell
