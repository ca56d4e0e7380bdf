// What every system's File shares; the rest is in posix/ and win32/.
#include "platform/file.h"

#include <utility>

namespace qk::platform {

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)Close(); }

}  // namespace qk::platform
