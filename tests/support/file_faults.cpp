/*
 * Makes one chosen write, pwrite, fsync or renameat2 call of the test process fail with a chosen
 * errno, through the linker's --wrap hooks. FailNextFileOp stores the operation, a path fragment
 * and the error under the mutex, then sets the atomic armed flag. Each wrapper first checks that
 * flag without locking, so unarmed calls cost one atomic load. When armed, take matches and
 * disarms in one locked step, so only one call fails. ClearFileFault disarms and reports whether
 * that failure happened.
 */
#include "support/file_faults.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<bool> armed{false};
std::mutex mu;
qk::test::FileOp armedOp;
std::string armedPart;
int armedErr = 0;
bool fired = false;

// Whether this call is the one to fail; disarms when it is.
bool take(qk::test::FileOp op, const std::string& path) {
  std::lock_guard lock(mu);
  // A call whose kind or path does not match leaves the fault armed for a later call.
  if (!armed || armedOp != op || path.find(armedPart) == std::string::npos) return false;
  // Disarming and setting fired under the same lock means two threads cannot both fail.
  armed = false;
  fired = true;
  return true;
}

std::string pathOf(int fd) {
  char link[64], target[PATH_MAX];
  // Linux shows each open descriptor as a symlink under /proc/self/fd whose target is the file's
  // path. readlink adds no terminator, so n gives the length.
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool failsFd(qk::test::FileOp op, int fd) {
  if (!armed.load()) return false;
  if (!take(op, pathOf(fd))) return false;
  // The caller sees -1 with this errno, as if the real call had failed.
  errno = armedErr;
  return true;
}

}  // namespace

extern "C" {
ssize_t __real_write(int fd, const void* buf, size_t n);
ssize_t __real_pwrite(int fd, const void* buf, size_t n, off_t offset);
int __real_fsync(int fd);
int __real_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags);

ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  return failsFd(qk::test::FileOp::kWrite, fd) ? -1 : __real_write(fd, buf, n);
}

ssize_t __wrap_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return failsFd(qk::test::FileOp::kWrite, fd) ? -1 : __real_pwrite(fd, buf, n, offset);
}

int __wrap_fsync(int fd) { return failsFd(qk::test::FileOp::kSync, fd) ? -1 : __real_fsync(fd); }

int __wrap_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  // A rename is matched on its target exactly as passed, which may be relative to toDir rather
  // than a resolved path.
  if (armed.load() && take(qk::test::FileOp::kRename, to)) {
    errno = armedErr;
    return -1;
  }
  return __real_renameat2(fromDir, from, toDir, to, flags);
}
}

namespace qk::test {

void FailNextFileOp(FileOp op, std::string part, int err) {
  std::lock_guard lock(mu);
  armedOp = op;
  armedPart = std::move(part);
  armedErr = err;
  fired = false;
  armed = true;
}

bool ClearFileFault() {
  std::lock_guard lock(mu);
  armed = false;
  return fired;
}

}  // namespace qk::test
