// An exclusive lock that one process holds on a file, so that two processes
// never work on the same folder at once. The system drops it when the holder
// ends, however it ends.
#pragma once

#include <string>

#include "base/result.h"

namespace qk::platform {

// Another process (or another lock in this one) holds the lock.
extern const Error ErrLockHeld;  // "held by another process"

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  // Creates path (0600) when missing and takes its lock without waiting. Fails
  // with an error wrapping ErrLockHeld when someone else holds it.
  static Result<FileLock> TryLock(const std::string& path);

  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qk::platform
