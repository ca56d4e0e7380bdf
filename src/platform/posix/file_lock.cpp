#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace qk::platform {

Result<FileLock> FileLock::TryLock(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(SysErr("open", path, EINVAL));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(LastSysErr("open", path));
  // flock belongs to the open file, so a second open in this process is
  // refused as well: the lock guards against the same folder opened twice.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(Errorf("lock {}: {}", path, Wrap(ErrLockHeld)));
    return Fail(SysErr("flock", path, err));
  }
  return FileLock(fd);
}

void FileLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the lock
  fd_ = -1;
}

}  // namespace qk::platform
