#include "shell/web/run.h"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "app/app.h"
#include "shell/web/server.h"
#include "store/store.h"

namespace qk::web {
namespace {

int die(const Error& err) {
  fmt::print(stderr, "Error: {}\n", err.Text());
  return 1;
}

}  // namespace

int Run(const Flags& flags, Front& front) {
  std::atomic<Server*> server = nullptr;
  app::ShellHooks hooks;
  hooks.emit = [&server](std::string_view name, const std::string& json) {
    if (Server* s = server.load()) s->Events().Publish(name, json);
  };
  // A folder given when the shell starts answers every dialog (tests, a
  // browser that cannot reach the laptop's dialog).
  hooks.chooseFolder = [&front, folder = flags.chooseFolder](const Context& ctx,
                                                             const std::string& start) -> Result<std::string> {
    if (!folder.empty()) return folder;
    return front.ChooseFolder(ctx, start);
  };

  app::App application(std::move(hooks), {.settingsDir = flags.settings});
  // The App's context: every search, pairing, listing and deletion runs
  // under it, and it ends first when the program ends.
  auto [life, endLife] = WithCancel(Background());
  application.startup(life);
  // Another program holding the settings folder is a reason not to start;
  // any other failure of the store is shown by the page, as "disk".
  if (const auto& err = application.StartupError(); err && Is(*err, store::ErrFolderInUse)) return die(*err);

  Server web({.port = flags.port, .extraHosts = flags.extraHosts}, NewToken(), NewToken(),
             {.methods = &application.Methods(),
              .thumbs = [&application](const Context& c, std::string_view path, std::string_view query) {
                return application.thumbs(c, path, query);
              }});
  if (auto started = web.Start(); !started) return die(started.error());
  server = &web;

  fmt::print("{}\n", web.Link());
  std::fflush(stdout);
  auto shown = flags.noBrowser ? Result<void>() : front.Show(web.Link());
  if (shown) front.WaitForEnd();

  // A deletion waiting for the phone's user, or a listing of a phone that
  // went quiet, ends now rather than holding the program up; then the
  // server stops, whose workers those calls held, and the App closes.
  endLife();
  server = nullptr;
  web.Stop();
  application.shutdown(life);
  if (!shown) return die(shown.error());
  return 0;
}

}  // namespace qk::web
