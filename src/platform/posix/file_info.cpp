/*
 * Turns stat records into FileInfo: regular, folder or other, plus the size and the modification
 * time to the nanosecond. Stat follows symlinks, while StatNoFollow describes the link itself.
 * SetFileTimes sets both the access and the modification time to one instant.
 */
#include "platform/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/posix/internal/stat_info.h"
#include "platform/sys_error.h"

namespace qk::platform {

namespace detail {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode) ? FileKind::kRegular : S_ISDIR(st.st_mode) ? FileKind::kFolder : FileKind::kOther;
  info.size = st.st_size;
  // st_mtim splits the time into whole seconds and nanoseconds, and the two are summed: tv_sec 10
  // with tv_nsec 500 gives 10.0000005 s.
  info.modified = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return info;
}

}  // namespace detail

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(LastSysErr("stat", path));
  return detail::InfoOf(st);
}

Result<FileInfo> StatNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(LastSysErr("stat", path));
  return detail::InfoOf(st);
}

Result<void> SetFileTimes(const std::string& path, std::chrono::sys_time<std::chrono::nanoseconds> when) {
  const auto since = when.time_since_epoch();
  // floor rather than truncation keeps tv_nsec within 0 to 999999999 before the epoch: -1.5 s
  // becomes -2 s plus 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(secs.count());
  times[0].tv_nsec = static_cast<long>((since - secs).count());
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return Fail(LastSysErr("utimes", path));
  return {};
}

}  // namespace qk::platform
