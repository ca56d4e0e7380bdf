// The web shell's life, apart from how the page reaches the user: the App,
// the loopback server and their order of start and stop. Each entry (the
// browser-less quaylark-web, the Windows quaylark.exe, a future window that
// hosts the page itself) gives a Front.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "shell/web/flags.h"

namespace qk::web {

class Front {
 public:
  virtual ~Front() = default;
  // The page is served at link (it carries the per-run token): show it.
  // A failure ends the program.
  virtual Result<void> Show(const std::string& link) = 0;
  // Returns once the program should end (a signal, the console or the
  // window closing).
  virtual void WaitForEnd() = 0;
  // The folder dialog, opening in start; the empty text when cancelled.
  virtual Result<std::string> ChooseFolder(const Context& ctx, const std::string& start) = 0;
};

// Starts the App and the server, prints the link on standard output, shows
// it, and stops both once the front says so. The exit status: 1 when the
// shell could not start (after "Error: ..." on standard error), else 0.
int Run(const Flags& flags, Front& front);

}  // namespace qk::web
