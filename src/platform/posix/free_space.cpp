#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <limits>

#include "platform/sys_error.h"

namespace qk::platform {

Result<int64_t> FreeSpace(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return Fail(LastSysErr("statvfs", folder));
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  const auto max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(bytes > max ? max : bytes);
}

}  // namespace qk::platform
