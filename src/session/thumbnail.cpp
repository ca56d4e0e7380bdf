#include "session/thumbnail.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/sys_error.h"

namespace qk::session {

Thumbnail::Thumbnail(net::Response answer) : answer_(std::make_unique<net::Response>(std::move(answer))) {}

Thumbnail Thumbnail::FromFile(int fd) {
  Thumbnail t;
  t.fd_ = fd;
  return t;
}

Thumbnail::Thumbnail(Thumbnail&& other) noexcept
    : answer_(std::move(other.answer_)), fd_(std::exchange(other.fd_, -1)) {}

Thumbnail& Thumbnail::operator=(Thumbnail&& other) noexcept {
  if (this != &other) {
    Close();
    answer_ = std::move(other.answer_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<size_t> Thumbnail::Read(std::span<char> buf) {
  if (answer_) return answer_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  if (fd_ < 0) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(platform::LastSysErr("read", "thumbnail"));
  }
}

void Thumbnail::Close() {
  if (answer_) {
    answer_->Close();
    answer_.reset();
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace qk::session
