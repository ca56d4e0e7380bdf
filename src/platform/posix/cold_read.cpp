#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/cold_read.h"
#include "platform/sys_error.h"

namespace qk::platform {

Result<ColdFile> ColdFile::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(SysErr("open", path, EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(LastSysErr("open", path));
  // Pages still dirty stay (they are what the file holds); clean ones go, so
  // the reads below come from the disk. Both calls are advice: a system that
  // ignores them reads from its cache, as a plain read would.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return ColdFile(fd, path);
}

Result<size_t> ColdFile::Read(std::span<uint8_t> buf) {
  const int fd = static_cast<int>(h_);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, pos_ + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastSysErr("read", path_));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // What was read is not kept: a check of many gigabytes leaves the cache to
  // the programs that use it.
  if (got > 0) (void)::posix_fadvise(fd, pos_, static_cast<off_t>(got), POSIX_FADV_DONTNEED);
  pos_ += static_cast<int64_t>(got);
  return got;
}

void ColdFile::close() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
  h_ = -1;
}

}  // namespace qk::platform
