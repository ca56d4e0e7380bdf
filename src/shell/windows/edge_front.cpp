#include "shell/windows/edge_front.h"

#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <thread>

#include <fmt/format.h>

#include "platform/win32/utf16.h"
#include "shell/windows/message_box.h"

namespace qk::shell {
namespace {

constexpr std::string_view kNoEdge =
    "Quaylark shows its window with Microsoft Edge, which is not installed on this computer.\n\n"
    "Open Quaylark in your default web browser instead?";
constexpr std::string_view kInBrowser =
    "Quaylark is open in your web browser.\n\n"
    "Click OK when you are done with it to quit Quaylark.";

Result<void> openInBrowser(const std::string& link) {
  std::wstring wide = QK_TRY(platform::Utf16(link));
  auto code =
      reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // The link carries the page's token: the error names the browser's
  // failure, never the link.
  if (code <= 32) return Fail(Errorf("cannot open the page in the default browser: error {}", code));
  return {};
}

// Reads standard input to its end, where it is a pipe; any other input
// (none, a console, the NUL device) would end at once or never, so the
// program then runs until it is stopped.
void waitForInputEnd() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in && in != INVALID_HANDLE_VALUE && ::GetFileType(in) == FILE_TYPE_PIPE) {
    char buf[256];
    DWORD n = 0;
    while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
    }
    return;
  }
  ::Sleep(INFINITE);
}

}  // namespace

EdgeFront::EdgeFront(EdgeFrontOptions opts) : opts_(opts) {}

Result<void> EdgeFront::Show(const std::string& link) {
  link_ = link;
  if (auto edge = FindEdge()) {
    std::lock_guard lock(mu_);
    launch_.edge = std::move(*edge);
    launch_.link = QK_TRY(platform::Utf16(link));
    launch_.profile = QK_TRY(platform::Utf16(QK_TRY(EdgeProfileDir())));
    launch_.bounds = CentredBounds(PrimaryWorkArea(), opts_.width, opts_.height);
    group_ = QK_TRY(ProcessGroup::Make(opts_.group));
    QK_TRY(startEdge());
    shown_ = Shown::kEdge;
    return {};
  }
  // No lock while the box waits for the person: a later start meanwhile is
  // told the program is coming.
  Shown shown = Shown::kNothing;
  if (ShowMessage(kNoEdge, MB_YESNO | MB_ICONWARNING) == IDYES) {
    QK_TRY(openInBrowser(link));
    shown = Shown::kBrowser;
  }
  std::lock_guard lock(mu_);
  shown_ = shown;
  return {};
}

Result<void> EdgeFront::startEdge() {
  auto started = group_->Start(launch_.edge, EdgeCommandLine(launch_));
  if (!started) return Fail(Errorf("cannot start Microsoft Edge: {}", Wrap(started.error())));
  return {};
}

void EdgeFront::WaitForEnd() {
  Shown shown;
  {
    std::lock_guard lock(mu_);
    shown = shown_;
  }
  switch (shown) {
    case Shown::kEdge:
      for (;;) {
        group_->Wait();
        // A later start may have opened the page again just as the last
        // window closed: the program ends only with none left.
        std::lock_guard lock(mu_);
        if (group_->Running() == 0) {
          ending_ = true;
          return;
        }
      }
    case Shown::kBrowser:
      ShowMessage(kInBrowser, MB_OK | MB_ICONINFORMATION);
      break;
    case Shown::kNotYet:
      if (opts_.serveOnly) waitForInputEnd();
      break;
    case Shown::kNothing:
      break;
  }
  std::lock_guard lock(mu_);
  ending_ = true;
}

bool EdgeFront::ComeForward() {
  std::lock_guard lock(mu_);
  if (ending_) return false;
  switch (shown_) {
    case Shown::kEdge:
      if (raiseWindow()) return true;
      if (auto started = startEdge(); !started) fmt::print(stderr, "Error: {}\n", started.error().Text());
      return true;
    case Shown::kBrowser:
      if (auto opened = openInBrowser(link_); !opened) fmt::print(stderr, "Error: {}\n", opened.error().Text());
      return true;
    case Shown::kNotYet:
    case Shown::kNothing:
      return true;
  }
  return true;
}

bool EdgeFront::raiseWindow() {
  struct Search {
    const ProcessGroup* group;
    HWND found = nullptr;
  } search{&*group_};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        // The page's window: shown, and owned by no other window.
        if (!::IsWindowVisible(window) || ::GetWindow(window, GW_OWNER)) return TRUE;
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!process) return TRUE;
        const bool ours = s->group->Holds(process);
        ::CloseHandle(process);
        if (!ours) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (!search.found) return false;
  if (::IsIconic(search.found)) ::ShowWindow(search.found, SW_RESTORE);
  ::SetForegroundWindow(search.found);
  return true;
}

Result<std::string> EdgeFront::ChooseFolder(const Context&, const std::string& start) {
  // The dialog is a COM object of a single-threaded apartment: it runs on a
  // thread of its own, whichever thread the call came on.
  Result<std::string> chosen = std::string();
  std::thread([&] {
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(hr)) {
      chosen = Fail(Errorf("folder dialog: CoInitializeEx: 0x{:08x}", static_cast<uint32_t>(hr)));
      return;
    }
    IFileOpenDialog* dialog = nullptr;
    hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog));
    if (SUCCEEDED(hr)) {
      FILEOPENDIALOGOPTIONS options = 0;
      dialog->GetOptions(&options);
      dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
      auto wideStart = platform::Utf16(start);
      if (!start.empty() && wideStart) {
        IShellItem* folder = nullptr;
        if (SUCCEEDED(::SHCreateItemFromParsingName(wideStart->c_str(), nullptr, IID_PPV_ARGS(&folder)))) {
          dialog->SetFolder(folder);
          folder->Release();
        }
      }
      hr = dialog->Show(nullptr);
      if (SUCCEEDED(hr)) {
        IShellItem* item = nullptr;
        hr = dialog->GetResult(&item);
        if (SUCCEEDED(hr)) {
          PWSTR path = nullptr;
          hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
          if (SUCCEEDED(hr)) {
            chosen = platform::Utf8(path);
            ::CoTaskMemFree(path);
          }
          item->Release();
        }
      }
      dialog->Release();
    }
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
      chosen = std::string();
    } else if (FAILED(hr)) {
      chosen = Fail(Errorf("folder dialog: 0x{:08x}", static_cast<uint32_t>(hr)));
    }
    ::CoUninitialize();
  }).join();
  return chosen;
}

}  // namespace qk::shell
