// quaylark-web: the application served to a browser on 127.0.0.1, for
// end-to-end tests and machines without a desktop.
//
//   quaylark-web [--port N] [--settings DIR] [--choose-folder PATH] [--allow-host HOST:PORT]
//
// It prints one line, the address to open (with the per-run token), and runs
// until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "shell/web/run.h"

namespace {

using namespace qk;

// Whoever started the program opens the printed address; it ends on a signal.
class SignalFront : public web::Front {
 public:
  explicit SignalFront(sigset_t stop) : stop_(stop) {}
  Result<void> Show(const std::string&) override { return {}; }
  void WaitForEnd() override {
    int sig = 0;
    sigwait(&stop_, &sig);
  }
  // A browser cannot show the laptop's folder dialog.
  Result<std::string> ChooseFolder(const Context&, const std::string&) override {
    return Fail(NewError("quaylark-web has no folder dialog: start it with --choose-folder PATH"));
  }

 private:
  sigset_t stop_;
};

}  // namespace

int main(int argc, char** argv) {
  // Every thread started from here on inherits the block, so only sigwait
  // sees the signals that end the program.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto flags = web::ParseFlags(std::vector<std::string_view>(argv + 1, argv + argc), {.program = "quaylark-web"});
  if (!flags) {
    fmt::print(stderr, "Error: {}\n", flags.error().Text());
    return 1;
  }
  SignalFront front(stop);
  return web::Run(*flags, front);
}
