/*
 * Durable-write helpers over POSIX descriptors. SyncFd retries fsync across signal interruptions
 * and is the step shared by SyncFile, SyncDir and WriteFileAtomic. WriteFileAtomic writes the
 * whole payload to a sibling ".tmp" file, forces it to disk, renames it over the target, then
 * syncs the parent directory so the rename itself is on disk. If any step before a successful
 * rename fails, the temporary file is removed. StartWriteback only asks Linux to begin writing a
 * range and reports nothing; elsewhere it does nothing.
 */
#include "platform/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/sys_error.h"

namespace qk::platform {

Result<void> SyncFd(int fd, std::string_view path) {
  // EINTR means a signal cut the call short, so it is retried; any other errno ends the loop as a
  // failure.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Fail(LastSysErr("sync", path));
  }
  return {};
}

Result<void> SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(LastSysErr("open", path));
  auto r = SyncFd(fd, path);
  ::close(fd);
  return r;
}

Result<void> SyncDir(const std::string& dir) {
  // O_DIRECTORY makes open fail when dir is not a directory; the directory itself must be fsynced
  // for a created or renamed entry in it to be durable.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(LastSysErr("open", dir));
  auto r = SyncFd(fd, dir);
  ::close(fd);
  return r;
}

void StartWriteback(int fd, int64_t offset, int64_t length) {
#ifdef __linux__
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)length;
#endif
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    // write may accept fewer bytes than asked, so the loop skips what was written and tries again
    // with the rest. Example: 10 bytes, first call takes 6, second is given the remaining 4.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastSysErr("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(LastSysErr("open", tmp));
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // An existing temporary file keeps its old mode through O_CREAT; set it.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(LastSysErr("chmod", tmp));
  if (auto r = WriteAll(fd, data, tmp); !r) return fail(r.error());
  if (auto r = SyncFd(fd, tmp); !r) return fail(r.error());
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(LastSysErr("close", tmp));
  }
  // rename replaces path in one step, so a reader sees the old file or the new one, never a
  // partial write.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = LastSysErr("rename", tmp);
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name such as "state" has an empty parent, so the current directory "." is synced
  // instead.
  return SyncDir(dir.empty() ? "." : dir);
}

}  // namespace qk::platform
