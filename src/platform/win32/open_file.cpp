#include "platform/open_file.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cstdint>

#include "platform/sys_error.h"
#include "platform/win32/internal/system_function.h"
#include "platform/win32/utf16.h"

namespace qk::platform {

// The Windows shell chooses the application from the file's type; the
// launcher of the options has no use here.
Result<void> OpenWithDefaultApp(const std::string& path, const OpenFileOptions&) {
  if (path.empty()) return Fail(SysErr("open with", path, ERROR_INVALID_NAME));
  auto wide = Utf16(path);
  if (!wide) return Fail(SysErr("open with", path, As<SysError>(wide.error())->code));
  using Fn = decltype(&::ShellExecuteW);
  static const Result<Fn> shellExecute = detail::SystemFunction<Fn>(L"shell32.dll", "ShellExecuteW");
  if (!shellExecute) return Fail(shellExecute.error());
  // The shell may hand the file to extensions that need COM on this thread.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE rc = (*shellExecute)(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) ::CoUninitialize();
  // Values above 32 mean success; the others are the shell's error numbers
  // (2, file not found; 31, no application for the type; …), kept as the
  // payload.
  const auto code = reinterpret_cast<intptr_t>(rc);
  if (code > 32) return {};
  return Fail(
      WithPayload(std::string("no app opened the photo"), SysError{"ShellExecuteW", path, static_cast<int>(code)}));
}

}  // namespace qk::platform
