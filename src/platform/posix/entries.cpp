/*
 * Thin wrappers over mkdir and unlink that turn a nonzero return into an error naming the
 * operation and the path.
 */
#include "platform/entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys_error.h"

namespace qk::platform {

Result<void> MakeDir(const std::string& path, int perm) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) return Fail(LastSysErr("mkdir", path));
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(LastSysErr("remove", path));
  return {};
}

}  // namespace qk::platform
