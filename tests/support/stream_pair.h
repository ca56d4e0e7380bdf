// Test helpers: a loopback listener, and two connected stream sockets in this
// process for a peer played by the test (a Unix socket pair on Linux; on
// Windows, whose socketpair is missing, a TCP connection over 127.0.0.1).
#pragma once

#include <cstdint>
#include <utility>

#include "net/dial.h"
#include "platform/socket_api.h"

namespace qk::testing {

// A TCP listener on 127.0.0.1 with a free port; port 0 when that failed.
inline std::pair<net::Fd, uint16_t> ListenLoopback() {
  auto opened = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (!opened) return {};
  net::Fd s(*opened);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s.Get(), 4) != 0 ||
      ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return {};
  }
  return {std::move(s), ntohs(a.sin_port)};
}

// Both invalid when the pair could not be made.
inline std::pair<net::Fd, net::Fd> StreamPair() {
#ifdef _WIN32
  auto [listener, port] = ListenLoopback();
  if (port == 0) return {};
  auto ours = net::DialTCP(Background(), "127.0.0.1", port, net::DialOptions{.keepalive = {}});
  if (!ours) return {};
  auto theirs = platform::AcceptSocket(listener.Get());
  if (!theirs) return {};
  return {std::move(*ours), net::Fd(*theirs)};
#else
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  return {net::Fd(sv[0]), net::Fd(sv[1])};
#endif
}

}  // namespace qk::testing
