// TCP dialling with a connect limit and keep-alive, cancellable by a context,
// and the owning file descriptor it gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "platform/socket.h"

namespace qk::net {

// An owned socket (on POSIX any file descriptor); closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(platform::SocketHandle fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, platform::kNoSocket)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, platform::kNoSocket);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  platform::SocketHandle Get() const { return fd_; }
  bool Valid() const { return fd_ != platform::kNoSocket; }
  explicit operator bool() const { return Valid(); }
  // Gives up ownership: the caller closes the socket.
  platform::SocketHandle Release() { return std::exchange(fd_, platform::kNoSocket); }
  void Reset();

 private:
  platform::SocketHandle fd_ = platform::kNoSocket;
};

struct DialOptions {
  // Limit for the TCP handshake (all addresses of the host together).
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  // TCP keep-alive period (idle time and probe interval); zero turns it off.
  std::chrono::milliseconds keepalive = std::chrono::seconds(15);
};

// Connects to host:port over TCP (IPv4 or IPv6; host may be a name or a
// literal, with or without brackets). The returned socket is blocking, has
// TCP_NODELAY and keep-alive set, and close-on-exec. Fails with the context's
// reason (qk::Is(err, ErrCanceled / ErrDeadlineExceeded)) when ctx ends first,
// with ErrConnectTimeout when the connect limit passes.
Result<Fd> DialTCP(const Context& ctx, std::string_view host, uint16_t port, const DialOptions& opts = {});

// The same for "host:port" ("[v6]:port" for IPv6).
Result<Fd> DialTCPAddr(const Context& ctx, std::string_view address, const DialOptions& opts = {});

// Connects to the Unix stream socket at path within timeout (or until ctx
// ends). The socket is blocking and close-on-exec, like DialTCP's. (Windows
// has such sockets too, from Windows 10 1803 on.)
Result<Fd> DialUnix(const Context& ctx, std::string_view path, std::chrono::milliseconds timeout);

// A replaceable dialler: network is "tcp"; address is "host:port"
// with an IPv6 host in brackets, exactly as it appears in the request's URL.
// It must give a connected stream socket; the HTTP client takes ownership. A
// socket other than TCP (a Unix socket) is carried over a loopback relay.
using DialFunc = std::function<Result<Fd>(const Context& ctx, std::string_view network, std::string_view address)>;

// Splits "host:port" / "[v6]:port"; the host comes back without brackets.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);
// Joins host and port, bracketing a host that contains ':'.
std::string JoinHostPort(std::string_view host, uint16_t port);

// Sentinels.
inline const Error ErrConnectTimeout = NewError("connect timed out");

}  // namespace qk::net
