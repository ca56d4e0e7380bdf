// What every system's lock shares: the sentinel and the moves of the holder.
#include "platform/file_lock.h"

#include <utility>

namespace qk::platform {

const Error ErrLockHeld = NewError("held by another process");

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace qk::platform
