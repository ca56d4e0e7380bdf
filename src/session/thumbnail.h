// A thumbnail for the caller to read and close: the phone's answer as it comes,
// or a kept copy from the cache.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/result.h"
#include "net/http_client.h"
#include "platform/file.h"

namespace qk::session {

class Thumbnail {
 public:
  Thumbnail() = default;
  explicit Thumbnail(net::Response answer);
  // Reads a kept copy from the file.
  static Thumbnail FromFile(platform::File file);
  Thumbnail(Thumbnail&& other) noexcept;
  Thumbnail& operator=(Thumbnail&& other) noexcept;
  Thumbnail(const Thumbnail&) = delete;
  Thumbnail& operator=(const Thumbnail&) = delete;
  ~Thumbnail() { Close(); }

  // The next bytes: how many, 0 at the end.
  Result<size_t> Read(std::span<char> buf);
  // Safe to call more than once.
  void Close();

 private:
  std::unique_ptr<net::Response> answer_;
  platform::File file_;
};

}  // namespace qk::session
