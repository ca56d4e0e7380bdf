// quaylark-web: the application served to a browser on 127.0.0.1, for
// end-to-end tests and machines without a desktop.
//
//   quaylark-web [--port N] [--settings DIR] [--choose-folder PATH] [--allow-host HOST:PORT]
//
// It prints one line, the address to open (with the per-run token), and runs
// until SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "shell/web/server.h"
#include "store/store.h"

namespace {

using namespace qk;

struct Flags {
  int port = 0;
  std::string settings;
  std::string chooseFolder;
  std::vector<std::string> extraHosts;
};

Result<Flags> Parse(int argc, char** argv) {
  Flags f;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::string_view value;
    bool inline_value = false;
    if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inline_value = true;
    }
    auto next = [&]() -> Result<std::string_view> {
      if (inline_value) return value;
      if (i + 1 >= args.size()) return Fail(Errorf("{} needs a value", a));
      return args[++i];
    };
    if (a == "--port") {
      std::string_view v = QK_TRY(next());
      int port = -1;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || end != v.data() + v.size() || port < 0 || port > 65535) {
        return Fail(Errorf("--port: {} is not a port number (0 picks a free one)", v));
      }
      f.port = port;
    } else if (a == "--settings") {
      f.settings = std::string(QK_TRY(next()));
      if (f.settings.empty()) return Fail(NewError("--settings needs a folder"));
    } else if (a == "--choose-folder") {
      f.chooseFolder = std::string(QK_TRY(next()));
    } else if (a == "--allow-host") {
      f.extraHosts.emplace_back(QK_TRY(next()));
    } else {
      return Fail(
          Errorf("unknown option {} (usage: quaylark-web [--port N] [--settings DIR] [--choose-folder PATH] "
                 "[--allow-host HOST:PORT])",
                 a));
    }
  }
  return f;
}

int Die(const Error& err) {
  fmt::print(stderr, "Error: {}\n", err.Text());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread started from here on inherits the block, so only sigwait
  // below sees the signals that end the program.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto flags = Parse(argc, argv);
  if (!flags) return Die(flags.error());

  std::atomic<web::Server*> server = nullptr;
  app::ShellHooks hooks;
  hooks.emit = [&server](std::string_view name, const std::string& json) {
    if (web::Server* s = server.load()) s->Events().Publish(name, json);
  };
  // A browser cannot show the laptop's folder dialog: the answer is given
  // when the shell starts.
  hooks.chooseFolder = [folder = flags->chooseFolder](const Context&, const std::string&) -> Result<std::string> {
    if (folder.empty()) {
      return Fail(NewError("quaylark-web has no folder dialog: start it with --choose-folder PATH"));
    }
    return folder;
  };

  app::App application(std::move(hooks), {.settingsDir = flags->settings});
  Context ctx = Background();
  application.startup(ctx);
  // Another program holding the settings folder is a reason not to start;
  // any other failure of the store is shown by the page, as "disk".
  if (const auto& err = application.StartupError(); err && Is(*err, store::ErrFolderInUse)) return Die(*err);

  web::Server web({.port = flags->port, .extraHosts = flags->extraHosts}, web::NewToken(),
                  {.methods = &application.Methods(),
                   .thumbs = [&application](const Context& c, std::string_view path, std::string_view query) {
                     return application.thumbs(c, path, query);
                   }});
  if (auto started = web.Start(); !started) return Die(started.error());
  server = &web;

  fmt::print("{}\n", web.Link());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  server = nullptr;
  web.Stop();
  application.shutdown(ctx);
  return 0;
}
