// Errors of the operating system, with the operation, the path and the error
// number kept as a payload so callers can tell out-of-space and path errors
// apart without reading words.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qk::platform {

struct SysError {
  std::string op;    // "open", "rename", …
  std::string path;  // may be empty
  int code = 0;      // errno here; the Win32 error code on Windows
};

// "open /x/y: No such file or directory" with a SysError payload.
Error SysErr(std::string_view op, std::string_view path, int code);
// The same for the current errno (GetLastError on Windows).
Error LastSysErr(std::string_view op, std::string_view path);
// Something other than a folder stands where a folder is needed (ENOTDIR;
// ERROR_DIRECTORY on Windows). A path error.
Error NotFolderErr(std::string_view op, std::string_view path);

// The disk or the user's quota is full (ENOSPC, EDQUOT; on Windows
// ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL).
bool IsNoSpace(const Error& err);
// The path or one of its folders is missing, is not a folder, is too long or
// is refused (ENOENT, ENOTDIR, ENAMETOOLONG, EACCES, EPERM, EISDIR, EEXIST…;
// their ERROR_* counterparts on Windows).
bool IsPathError(const Error& err);
// The target exists (EEXIST; ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS).
bool IsExist(const Error& err);
// The target does not exist (ENOENT; ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND).
bool IsNotExist(const Error& err);

}  // namespace qk::platform
