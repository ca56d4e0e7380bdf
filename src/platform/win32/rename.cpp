/*
 * Renames files through the wide file functions, both paths turned into their long form by
 * WidePath so paths beyond the classic limit work.
 */
#include "platform/rename.h"

#include <windows.h>

#include "platform/sys_error.h"
#include "platform/win32/internal/wide_path.h"

namespace qk::platform {

Result<void> RenameNoReplace(const std::string& from, const std::string& to) {
  std::wstring wideFrom = QK_TRY(detail::WidePath("rename", from));
  std::wstring wideTo = QK_TRY(detail::WidePath("rename", to));
  // MoveFileW never replaces an existing target; between volumes it copies
  // and then deletes the source.
  if (::MoveFileW(wideFrom.c_str(), wideTo.c_str())) return {};
  DWORD err = ::GetLastError();
  // Either exists code is reported as ERROR_FILE_EXISTS, so callers test one code; the error names
  // the target.
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return Fail(SysErr("rename", to, ERROR_FILE_EXISTS));
  return Fail(SysErr("rename", to, static_cast<int>(err)));
}

Result<void> RenameReplacing(const std::string& from, const std::string& to) {
  std::wstring wideFrom = QK_TRY(detail::WidePath("rename", from));
  std::wstring wideTo = QK_TRY(detail::WidePath("rename", to));
  // Replacing is allowed here, and a failure names the source rather than the target.
  if (!::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING))
    return Fail(LastSysErr("rename", from));
  return {};
}

}  // namespace qk::platform
