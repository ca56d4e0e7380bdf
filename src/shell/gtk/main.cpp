// quaylark: the program a person starts from the desktop. It takes no
// options but --version; everything it keeps is in the user's settings folder.
#include <signal.h>

#include <string_view>

#include <fmt/format.h>

#include "app/version.h"
#include "shell/gtk/desktop.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    // Answered before any display or bus is looked for: packaging tools and
    // people ask this on machines that have neither.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
      fmt::print("quaylark {}\n", qk::app::kVersion);
      return 0;
    }
    fmt::print(stderr, "Error: quaylark takes no options but --version\n");
    return 2;
  }
  // A phone that goes away mid-answer must not end the program.
  signal(SIGPIPE, SIG_IGN);
  return qk::gtk::RunDesktop({});
}
