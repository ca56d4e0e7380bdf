// For tests: runs a program and waits until it, and every program it started,
// has ended. An uninstaller copies itself away and runs on from the copy,
// so waiting for the first process alone would stop too early.
//
//   run_and_wait.exe PROGRAM [ARGS...]
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "shell/windows/edge_command.h"
#include "shell/windows/process_group.h"

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc < 2) {
    std::fprintf(stderr, "usage: run_and_wait.exe PROGRAM [ARGS...]\n");
    return 2;
  }
  std::wstring line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? L" " : L"") + qk::shell::QuoteArgument(argv[i]);
  // Under Wine the first program of a session to touch the desktop starts
  // Wine's desktop process, which lives as long as Wine's server: started
  // by a program of the group, it would join it and the wait never end.
  // Touching the desktop here starts it outside the group.
  ::GetDesktopWindow();
  auto group = qk::shell::ProcessGroup::Make();
  if (!group) {
    std::fprintf(stderr, "run_and_wait: %s\n", group.error().Text().c_str());
    return 1;
  }
  if (auto started = group->Start(argv[1], line); !started) {
    std::fprintf(stderr, "run_and_wait: %s\n", started.error().Text().c_str());
    return 1;
  }
  group->Wait();
  return 0;
}
