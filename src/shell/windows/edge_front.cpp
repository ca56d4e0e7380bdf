#include "shell/windows/edge_front.h"

#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "platform/win32/utf16.h"

namespace qk::shell {
namespace {

std::atomic<EdgeFront*> gFront = nullptr;
// Set once the program has stopped, so a console being closed can wait for a
// clean shutdown (the system allows the handler a few seconds).
HANDLE gStopped = nullptr;

BOOL WINAPI onConsole(DWORD event) {
  EdgeFront* front = gFront.load();
  if (!front) return FALSE;
  front->End();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::WaitForSingleObject(gStopped, 4000);
  }
  return TRUE;
}

Result<void> open(const std::string& file, const std::string& params) {
  std::wstring wideFile = QK_TRY(platform::Utf16(file));
  std::wstring wideParams = QK_TRY(platform::Utf16(params));
  auto code = reinterpret_cast<INT_PTR>(::ShellExecuteW(
      nullptr, L"open", wideFile.c_str(), wideParams.empty() ? nullptr : wideParams.c_str(), nullptr, SW_SHOWNORMAL));
  if (code <= 32) return Fail(Errorf("ShellExecuteW {}: error {}", file, code));
  return {};
}

}  // namespace

EdgeFront::EdgeFront(EdgeFrontOptions opts) : opts_(opts) {
  gStopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  gFront = this;
  ::SetConsoleCtrlHandler(onConsole, TRUE);
}

EdgeFront::~EdgeFront() {
  gFront = nullptr;
  if (gStopped) ::SetEvent(gStopped);
}

Result<void> EdgeFront::Show(const std::string& link) {
  // Edge is registered under App Paths, which ShellExecuteW consults; its
  // application mode shows the page alone, without the browser's frame.
  auto edge = open("msedge.exe", fmt::format("--app={} --window-size={},{}", link, opts_.width, opts_.height));
  if (edge) return {};
  auto browser = open(link, "");
  if (browser) return {};
  return Fail(Errorf("cannot show {}: {}; {}", link, edge.error().Text(), browser.error().Text()));
}

void EdgeFront::WaitForEnd() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_; });
}

void EdgeFront::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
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
