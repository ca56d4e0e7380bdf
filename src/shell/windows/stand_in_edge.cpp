// msedge.exe for tests: plays Edge as the program meets it, a launcher that
// starts the browser and leaves, the browser living until its window is
// closed, and writes down what it was given.
//
//   msedge.exe ARGS...   records "launch <its command line>", starts the
//                        browser (itself with --stand-in-browser) and ends
//   msedge.exe --close   "closes the window": every browser ends
//
// The browser records "browser <pid>" once its launcher has ended, waits for
// --close, then records "closed <pid>" and ends. Records are lines appended
// to the file QK_STAND_IN_RECORD names (default: runs.txt beside it); the
// close is the event QK_STAND_IN_CLOSE names (default: one per machine).
//
// Like a chatty browser it also prints its command line on its standard
// output and error: a caller that hands it its own would pass the page's
// token on.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring env(const wchar_t* name, std::wstring fallback) {
  wchar_t value[1024];
  DWORD n = ::GetEnvironmentVariableW(name, value, 1024);
  return n > 0 && n < 1024 ? std::wstring(value, n) : fallback;
}

std::wstring selfPath() {
  wchar_t path[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

std::wstring recordPath() {
  std::wstring self = selfPath();
  return env(L"QK_STAND_IN_RECORD", self.substr(0, self.find_last_of(L'\\') + 1) + L"runs.txt");
}

HANDLE closeEvent() {
  return ::CreateEventW(nullptr, TRUE, FALSE, env(L"QK_STAND_IN_CLOSE", L"Local\\QuaylarkStandInEdgeClose").c_str());
}

// One line, appended whole (a write of appended data is one piece).
void record(const std::wstring& line) {
  std::wstring text = line + L"\n";
  int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(bytes, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), utf8.data(), bytes, nullptr, nullptr);
  HANDLE f = ::CreateFileW(recordPath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(f, utf8.data(), DWORD(utf8.size()), &written, nullptr);
  ::CloseHandle(f);
}

int browser(DWORD launcher) {
  HANDLE close = closeEvent();
  if (HANDLE parent = ::OpenProcess(SYNCHRONIZE, FALSE, launcher)) {
    ::WaitForSingleObject(parent, INFINITE);
    ::CloseHandle(parent);
  }
  const std::wstring pid = std::to_wstring(::GetCurrentProcessId());
  record(L"browser " + pid);
  ::WaitForSingleObject(close, INFINITE);
  record(L"closed " + pid);
  return 0;
}

int launch(const wchar_t* line) {
  record(std::wstring(L"launch ") + line);
  std::fwprintf(stdout, L"%ls\n", line);
  std::fwprintf(stderr, L"%ls\n", line);
  std::fflush(stdout);
  std::fflush(stderr);
  std::wstring child = L"\"" + selfPath() + L"\" --stand-in-browser " + std::to_wstring(::GetCurrentProcessId());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, child.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 2;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc == 2 && std::wcscmp(argv[1], L"--close") == 0) return ::SetEvent(closeEvent()) ? 0 : 1;
  if (argc == 3 && std::wcscmp(argv[1], L"--stand-in-browser") == 0) return browser(std::wcstoul(argv[2], nullptr, 10));
  return launch(::GetCommandLineW());
}
