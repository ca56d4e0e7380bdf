// Test helper: a ByteStream over fixed bytes.
#pragma once

#include <algorithm>
#include <string>

#include "app/http_answer.h"

namespace qk::app::testing {

class BytesStream : public ByteStream {
 public:
  explicit BytesStream(std::string data) : data_(std::move(data)) {}
  // Hands out the remaining bytes in order, at most a buffer's worth per call, and 0 once all were
  // read. For example, 10 bytes through a 4-byte buffer give 4, 4, 2, then 0.
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

}  // namespace qk::app::testing
