#include "platform/rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace qk::platform {

Result<void> RenameNoReplace(const std::string& from, const std::string& to) {
  // A NUL would silently cut the path the system sees.
  if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) {
    return Fail(SysErr("rename", to, EINVAL));
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return Fail(SysErr("rename", to, err));
  // File systems without RENAME_NOREPLACE: a hard link also refuses an existing
  // target; the source name is dropped once the target holds the file.
  if (::link(from.c_str(), to.c_str()) != 0) return Fail(SysErr("rename", to, errno));
  if (::unlink(from.c_str()) != 0) return Fail(SysErr("rename", from, errno));
  return {};
}

Result<void> RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(LastSysErr("rename", from));
  return {};
}

}  // namespace qk::platform
