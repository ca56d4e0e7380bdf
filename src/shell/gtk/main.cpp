// quaylark: the program a person starts from the desktop. It takes no
// options; everything it keeps is in the user's settings folder.
#include <signal.h>

#include "shell/gtk/desktop.h"

int main() {
  // A phone that goes away mid-answer must not end the program.
  signal(SIGPIPE, SIG_IGN);
  return qk::gtk::RunDesktop({});
}
