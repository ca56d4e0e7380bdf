/*
 * Linked in place of fsync through the linker's wrap option. Each call first names the
 * descriptor's file through /proc/self/fd and records that path. It fails once, without flushing,
 * if that path was armed by FailNextSyncOf; otherwise it calls the real fsync. The record and the
 * armed path share one mutex, since flushes can come from several threads.
 */
#include "support/sync_recorder.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

namespace {

std::mutex recordedMu;
std::vector<std::string> recorded;
std::string failNext;

}  // namespace

extern "C" int __real_fsync(int fd);

extern "C" int __wrap_fsync(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink does not terminate the text, so only n bytes are kept; a failed lookup records an
  // empty path.
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  {
    std::lock_guard lock(recordedMu);
    recorded.emplace_back(n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string());
    if (!failNext.empty() && recorded.back() == failNext) {
      // Cleared before failing, so only one flush of that path fails.
      failNext.clear();
      errno = EIO;
      return -1;
    }
  }
  return __real_fsync(fd);
}

namespace qk::transfer::testing {

void ClearSyncs() {
  std::lock_guard lock(recordedMu);
  recorded.clear();
}

std::vector<std::string> Syncs() {
  std::lock_guard lock(recordedMu);
  return recorded;
}

void FailNextSyncOf(std::string path) {
  std::lock_guard lock(recordedMu);
  failNext = std::move(path);
}

}  // namespace qk::transfer::testing
