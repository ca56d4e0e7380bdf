/*
 * File wraps one descriptor and its path, with each method mapping to one system call and
 * reporting failures as errors tagged with the path. Open picks flags from the mode and always
 * adds O_CLOEXEC. Write and Sync reuse the loops of the durable helpers, while WriteAt carries its
 * own positional loop. Close sets the descriptor to -1 before checking the result, so a second
 * Close does nothing.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/durable.h"
#include "platform/posix/internal/stat_info.h"
#include "platform/sys_error.h"

namespace qk::platform {

namespace {

int flagsOf(File::Mode mode) {
  switch (mode) {
    case File::Mode::kRead:
      return O_RDONLY;
    case File::Mode::kReadNoFollow:
      // O_NOFOLLOW refuses a symlink as the last path component, and O_NONBLOCK keeps opening a
      // FIFO from waiting for a writer.
      return O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
    case File::Mode::kReadWrite:
      return O_RDWR | O_CREAT;
    case File::Mode::kWriteTruncate:
      return O_WRONLY | O_CREAT | O_TRUNC;
  }
  // Reached only for a value outside the listed modes; it falls back to read-only.
  return O_RDONLY;
}

}  // namespace

Result<File> File::Open(const std::string& path, Mode mode, int perm) {
  // c_str() would stop at an embedded NUL and name a different path, so such a string is refused
  // with EINVAL instead.
  if (path.find('\0') != std::string::npos) return Fail(SysErr("open", path, EINVAL));
  int fd = ::open(path.c_str(), flagsOf(mode) | O_CLOEXEC, perm);
  if (fd < 0) return Fail(LastSysErr("open", path));
  return File(fd, path);
}

Result<size_t> File::Read(std::span<uint8_t> buf) {
  for (;;) {
    // A short read is returned as is, with 0 meaning end of file; only EINTR makes it try again.
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(LastSysErr("read", path_));
  }
}

Result<void> File::Write(std::string_view data) { return WriteAll(fd_, data, path_); }

Result<void> File::WriteAt(std::string_view data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    // pwrite leaves the file offset alone, and each retry writes at offset plus the bytes done.
    // Example: offset 100 with 8 bytes; the first call writes 5, the next writes 3 at 105.
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastSysErr("write", path_));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> File::Seek(int64_t offset) {
  if (::lseek(fd_, offset, SEEK_SET) < 0) return Fail(LastSysErr("seek", path_));
  return {};
}

Result<void> File::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return Fail(LastSysErr("truncate", path_));
  return {};
}

Result<FileInfo> File::Info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(LastSysErr("stat", path_));
  return detail::InfoOf(st);
}

Result<void> File::Sync() { return SyncFd(fd_, path_); }

Result<void> File::Close() {
  if (fd_ < 0) return {};
  // std::exchange sets fd_ to -1 before close runs, so a failed close is never retried on a number
  // that may by then belong to another file.
  if (::close(std::exchange(fd_, -1)) != 0) return Fail(LastSysErr("close", path_));
  return {};
}

Result<void> TruncateFile(const std::string& path, int64_t size) {
  if (::truncate(path.c_str(), size) != 0) return Fail(LastSysErr("truncate", path));
  return {};
}

}  // namespace qk::platform
