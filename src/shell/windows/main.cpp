// quaylark.exe: the application served on 127.0.0.1 and shown in an
// application window of Edge (the default browser where Edge is missing).
//
//   quaylark.exe [--port N] [--settings DIR] [--choose-folder PATH] [--allow-host HOST:PORT] [--no-browser]
//
// It prints the address it serves (with the per-run token) and runs until its
// console closes or gets Ctrl+C. --no-browser serves without showing the
// page, for tests.
#include <windows.h>
#include <winsock2.h>

#include <shellapi.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/win32/utf16.h"
#include "shell/web/run.h"
#include "shell/windows/edge_front.h"

int main() {
  using namespace qk;
  // The arguments as UTF-16, so folder names outside the code page survive.
  int argc = 0;
  LPWSTR* argvW = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; argvW && i < argc; ++i) {
    auto arg = platform::Utf8(argvW[i]);
    if (!arg) {
      fmt::print(stderr, "Error: argument {}: {}\n", i, arg.error().Text());
      return 1;
    }
    args.push_back(std::move(*arg));
  }
  ::LocalFree(argvW);

  WSADATA wsa;
  if (int rc = ::WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) {
    fmt::print(stderr, "Error: WSAStartup: {}\n", rc);
    return 1;
  }
  auto flags = web::ParseFlags(std::vector<std::string_view>(args.begin(), args.end()),
                               {.program = "quaylark", .opensBrowser = true});
  if (!flags) {
    fmt::print(stderr, "Error: {}\n", flags.error().Text());
    return 1;
  }
  shell::EdgeFront front;
  int status = web::Run(*flags, front);
  ::WSACleanup();
  return status;
}
