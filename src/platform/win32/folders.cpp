#include "platform/folders.h"

// windows.h first: the other headers of the system build on it.
#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "platform/sys_error.h"
#include "platform/win32/internal/system_function.h"
#include "platform/win32/utf16.h"

namespace qk::platform {
namespace {

// The Win32 code inside an HRESULT, when it holds one; else the HRESULT.
int codeOf(HRESULT hr) { return HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<int>(hr); }

// The folder's path as the user's profile has it. Nothing is created, and a
// folder that does not exist yet still has its path.
Result<std::string> knownFolder(REFKNOWNFOLDERID id) {
  using Fn = decltype(&::SHGetKnownFolderPath);
  static const Result<Fn> getPath = detail::SystemFunction<Fn>(L"shell32.dll", "SHGetKnownFolderPath");
  if (!getPath) return Fail(getPath.error());
  wchar_t* path = nullptr;
  HRESULT hr = (*getPath)(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  if (FAILED(hr)) {
    ::CoTaskMemFree(path);
    return Fail(SysErr("SHGetKnownFolderPath", "", codeOf(hr)));
  }
  auto text = Utf8(path);
  ::CoTaskMemFree(path);
  if (!text) return Fail(text.error());
  if (text->empty()) return Fail(SysErr("SHGetKnownFolderPath", "", ERROR_PATH_NOT_FOUND));
  return std::move(*text);
}

}  // namespace

Result<std::string> HomeDir() { return knownFolder(FOLDERID_Profile); }

Result<std::string> ConfigDir() { return knownFolder(FOLDERID_RoamingAppData); }

Result<std::string> DataDir() { return knownFolder(FOLDERID_LocalAppData); }

Result<std::string> PicturesDir() { return knownFolder(FOLDERID_Pictures); }

}  // namespace qk::platform
