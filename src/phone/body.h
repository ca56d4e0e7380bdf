// A download's answer: the resource's bytes from start on, pulled by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/http_client.h"

namespace qk::phone {

class Body {
 public:
  Body() = default;
  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body() { Close(); }

  int64_t start = 0;   // offset in the file of the first byte: 0, or the byte asked for
  int64_t total = -1;  // the file's full length; -1 when the phone did not tell it
  std::string etag;    // the answer's ETag, empty when absent

  // The next bytes: how many, 0 at the end. A read that waits longer than the
  // stall limit for data fails with ErrStopped; time between reads is free.
  Result<size_t> Read(std::span<uint8_t> buf);
  Result<size_t> Read(std::span<char> buf) {
    return Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  }

  // Ends the download and releases its request. Safe to call more than once.
  void Close();

 private:
  friend class Client;
  class Watch;
  Body(net::Response resp, Context request, Canceler cancel, Clock::duration stallLimit);

  std::unique_ptr<net::Response> resp_;
  Context request_ = Background();
  Canceler cancel_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace qk::phone
