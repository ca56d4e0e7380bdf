#include "platform/entries.h"

#include <windows.h>

#include "platform/sys_error.h"
#include "platform/win32/internal/wide_path.h"

namespace qk::platform {

// A folder takes its parent's access rules; there is no mode to set.
Result<void> MakeDir(const std::string& path, int /*perm*/) {
  std::wstring wide = QK_TRY(detail::WidePath("mkdir", path));
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) return Fail(LastSysErr("mkdir", path));
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  std::wstring wide = QK_TRY(detail::WidePath("remove", path));
  if (!::DeleteFileW(wide.c_str())) return Fail(LastSysErr("remove", path));
  return {};
}

}  // namespace qk::platform
