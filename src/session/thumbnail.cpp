/*
 * Holds one of two byte sources for a thumbnail: a heap-held network response or an opened file.
 * Read uses the response whenever one is held, and Close ends both.
 */
#include "session/thumbnail.h"

#include <utility>

namespace qk::session {

Thumbnail::Thumbnail(net::Response answer) : answer_(std::make_unique<net::Response>(std::move(answer))) {}

Thumbnail Thumbnail::FromFile(platform::File file) {
  Thumbnail t;
  t.file_ = std::move(file);
  return t;
}

Thumbnail::Thumbnail(Thumbnail&& other) noexcept : answer_(std::move(other.answer_)), file_(std::move(other.file_)) {}

Thumbnail& Thumbnail::operator=(Thumbnail&& other) noexcept {
  if (this != &other) {
    // Ends whatever this object held before it takes the other's sources, so the old response or
    // file is not left open.
    Close();
    answer_ = std::move(other.answer_);
    file_ = std::move(other.file_);
  }
  return *this;
}

Result<size_t> Thumbnail::Read(std::span<char> buf) {
  if (answer_) return answer_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  if (!file_.IsOpen()) return size_t{0};
  return file_.Read(buf);
}

void Thumbnail::Close() {
  if (answer_) {
    answer_->Close();
    answer_.reset();
  }
  (void)file_.Close();
}

}  // namespace qk::session
