// A wake-up that any thread may signal and that others wait for beside their
// sockets (with Poll, for kPollIn): an eventfd on Linux, on Windows a loopback
// datagram socket connected to itself, which hears nobody else. Once
// signalled it stays signalled.
#pragma once

#include <utility>

#include "base/result.h"
#include "platform/socket.h"

namespace qk::platform {

class Wake {
 public:
  static Result<Wake> Open();

  Wake(Wake&& o) noexcept : handle_(std::exchange(o.handle_, kNoSocket)) {}
  Wake& operator=(Wake&& o) noexcept {
    std::swap(handle_, o.handle_);
    return *this;
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake();

  // Safe from any thread, any number of times.
  void Signal() const;
  // Readable once signalled.
  SocketHandle Handle() const { return handle_; }

 private:
  explicit Wake(SocketHandle h) : handle_(h) {}
  SocketHandle handle_ = kNoSocket;
};

}  // namespace qk::platform
