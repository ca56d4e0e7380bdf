// quaylark.exe: the application served on 127.0.0.1 and shown in an
// application window of Edge, ending when that window closes.
//
//   quaylark.exe [--port N] [--settings DIR] [--choose-folder PATH] [--allow-host HOST:PORT] [--no-browser]
//
// A Windows program, not a console one: a start-up failure is shown in a
// message box as well as written to standard error. One program runs per
// settings folder; a later start brings its window forward and exits 0.
// The page's address carries the run's token and is printed nowhere, except
// with --no-browser (for tests), which serves without showing the page,
// prints the address and runs until standard input is closed.
#include <windows.h>
#include <winsock2.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/win32/utf16.h"
#include "shell/web/run.h"
#include "shell/windows/edge_front.h"
#include "shell/windows/message_box.h"
#include "shell/windows/single_instance.h"
#include "shell/windows/stderr_copy.h"
#include "store/store.h"

namespace {

using namespace qk;

// The arguments as UTF-8 from the UTF-16 command line, so folder names
// outside the code page survive.
Result<std::vector<std::string>> arguments() {
  int argc = 0;
  LPWSTR* argvW = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; argvW && i < argc; ++i) {
    auto arg = platform::Utf8(argvW[i]);
    if (!arg) {
      ::LocalFree(argvW);
      return Fail(Errorf("argument {}: {}", i, Wrap(arg.error())));
    }
    args.push_back(std::move(*arg));
  }
  ::LocalFree(argvW);
  return args;
}

// The folder whose program this is: one program per settings folder.
Result<std::wstring> instanceKey(const web::Flags& flags) {
  std::string dir = flags.settings;
  if (dir.empty()) dir = QK_TRY(store::DefaultDir());
  return platform::Utf16(dir);
}

int run() {
  // Until the window shows, a failure is told in a box too: started from
  // its shortcut, the program has nobody reading its standard error.
  shell::StderrCopy copy;
  bool window = true;
  auto fail = [&](const std::string& text) {
    fmt::print(stderr, "Error: {}\n", text);
    std::string told = copy.Stop();
    if (window) shell::ShowMessage("Quaylark could not start.\n\n" + told, MB_OK | MB_ICONERROR);
    return 1;
  };

  auto args = arguments();
  if (!args) return fail(args.error().Text());
  auto flags = web::ParseFlags(std::vector<std::string_view>(args->begin(), args->end()),
                               {.program = "quaylark", .opensBrowser = true});
  if (!flags) return fail(flags.error().Text());
  window = !flags->noBrowser;
  // Made before the claim, so the claim's listener is gone before it is.
  shell::EdgeFront front({.serveOnly = !window});

  auto key = instanceKey(*flags);
  if (!key) return fail(key.error().Text());
  auto claim = shell::SingleInstance::Claim(*key);
  if (!claim) return fail(claim.error().Text());
  if (std::holds_alternative<shell::SingleInstance::Forwarded>(*claim)) return 0;
  auto& instance = std::get<shell::SingleInstance>(*claim);

  WSADATA wsa;
  if (int rc = ::WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) return fail(fmt::format("WSAStartup: error {}", rc));

  // The shell prints the page's address, with its token, on standard
  // output: with a window nobody needs it, and anything may read it there.
  if (window && !std::freopen("NUL", "w", stdout)) return fail("cannot close standard output");

  instance.Listen([&front] { return front.ComeForward(); });
  int status = web::Run(*flags, front);
  ::WSACleanup();
  std::string told = copy.Stop();
  if (status != 0 && window) shell::ShowMessage("Quaylark could not start.\n\n" + told, MB_OK | MB_ICONERROR);
  return status;
}

}  // namespace

int main() { return run(); }
