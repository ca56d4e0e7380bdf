#include "net/stream_bridge.h"

#include <cstring>
#include <thread>

#include "net/sockaddr_dial.h"
#include "platform/poll.h"
#include "platform/socket_api.h"
#include "platform/sys_error.h"

namespace qk::net::detail {
namespace {

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Copies from one socket to the other until the first end, error or
// shutdown.
void pump(platform::SocketHandle from, platform::SocketHandle to) {
  char buf[64 * 1024];
  for (;;) {
    auto n = platform::RecvSome(from, buf, sizeof buf);
    if (n < 0 && platform::IsRetry(platform::LastSocketCode())) continue;
    if (n <= 0) return;
    for (std::ptrdiff_t off = 0; off < n;) {
      auto w = platform::SendSome(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && platform::IsRetry(platform::LastSocketCode())) continue;
      if (w <= 0) return;
      off += w;
    }
  }
}

// Two pumps; when one direction ends both sockets are shut down, which ends
// the other, so nothing waits on a half-open stream.
void relay(Fd a, Fd b) {
  std::thread back([&] {
    pump(b.Get(), a.Get());
    platform::ShutdownSocket(a.Get());
    platform::ShutdownSocket(b.Get());
  });
  pump(a.Get(), b.Get());
  platform::ShutdownSocket(a.Get());
  platform::ShutdownSocket(b.Get());
  back.join();
}

sockaddr_in loopbackAny() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A listening socket on 127.0.0.1 with a free port, and its address. It does
// not block, so that no accept waits past its limit.
Result<Fd> listenOnLoopback(sockaddr_in& addr) {
  auto opened = platform::OpenSocket(AF_INET, SOCK_STREAM, 0, /*nonBlocking=*/true);
  if (!opened) return Fail(Errorf("bridge: {}", Wrap(opened.error())));
  Fd listener(*opened);
  addr = loopbackAny();
  socklen_t len = sizeof addr;
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener.Get(), 1) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Errorf("bridge: {}", Wrap(platform::LastSocketErr("listen"))));
  }
  return listener;
}

// Takes the connection whose near end has the address `from`, by `until`.
// Connections from anywhere else (another local program that raced to the
// port) are closed, and the wait goes on to the same limit.
Result<Fd> acceptFrom(const Fd& listener, const sockaddr_in& from, Clock::time_point until) {
  int turnedAway = 0;
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    platform::PollItem item{listener.Get(), platform::kPollIn, 0};
    auto ready = platform::Poll({&item, 1}, std::chrono::ceil<std::chrono::milliseconds>(until - now));
    if (!ready) return Fail(Errorf("bridge: {}", Wrap(ready.error())));
    if (*ready == 0) continue;
    auto accepted = platform::AcceptSocket(listener.Get());
    if (!accepted) {
      // Gone between the poll and the accept.
      if (auto* sys = As<platform::SysError>(accepted.error()); sys && platform::IsRetry(sys->code)) continue;
      return Fail(Errorf("bridge: {}", Wrap(accepted.error())));
    }
    Fd farEnd(*accepted);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(farEnd.Get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0 || !sameAddress(peer, from)) {
      ++turnedAway;
      continue;
    }
    // Windows gives an accepted socket the listener's mode; the pumps block.
    if (auto blocking = platform::SetNonBlocking(farEnd.Get(), false); !blocking) {
      return Fail(Errorf("bridge: {}", Wrap(blocking.error())));
    }
    return farEnd;
  }
  return Fail(Errorf("bridge: no connection from 127.0.0.1:{} in time ({} from elsewhere turned away): {}",
                     ntohs(from.sin_port), turnedAway, Wrap(ErrRelayNotReached)));
}

#ifndef _WIN32
// A TCP socket connected over 127.0.0.1 to the relay, connected the way
// DialTCP connects.
Result<Fd> bridgeToTCP(Fd stream, const BridgeOptions& bridge) {
  sockaddr_in addr{};
  Fd listener = QK_TRY(listenOnLoopback(addr));

  // Connected like DialTCP connects (non-blocking, then waited for), which is
  // what lets curl's own connect() on it succeed.
  DialOptions opts;
  opts.keepalive = {};
  Fd nearEnd = QK_TRY(ConnectAddr(Background(), AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof addr, "bridge",
                                  opts, Clock::now() + opts.connectTimeout));
  sockaddr_in nearAddr{};
  socklen_t len = sizeof nearAddr;
  if (::getsockname(nearEnd.Get(), reinterpret_cast<sockaddr*>(&nearAddr), &len) != 0) {
    return Fail(Errorf("bridge: {}", Wrap(platform::LastSocketErr("getsockname"))));
  }
  Fd farEnd = QK_TRY(acceptFrom(listener, nearAddr, Clock::now() + bridge.acceptLimit));
  std::thread(relay, std::move(farEnd), std::move(stream)).detach();
  return nearEnd;
}
#endif

}  // namespace

#ifdef _WIN32
Result<ForCurl> PrepareForCurl(Fd stream, const BridgeOptions& opts) {
  // curl connects a socket of ours, bound beforehand so that the relay knows
  // its address, to the relay's listener; the relay accepts it on its own
  // thread, and gives up when curl has not come within the limit.
  sockaddr_in listenAddr{};
  Fd listener = QK_TRY(listenOnLoopback(listenAddr));
  auto opened = platform::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (!opened) return Fail(Errorf("bridge: {}", Wrap(opened.error())));
  Fd nearEnd(*opened);
  sockaddr_in nearAddr = loopbackAny();
  socklen_t len = sizeof nearAddr;
  if (::bind(nearEnd.Get(), reinterpret_cast<sockaddr*>(&nearAddr), len) != 0 ||
      ::getsockname(nearEnd.Get(), reinterpret_cast<sockaddr*>(&nearAddr), &len) != 0) {
    return Fail(Errorf("bridge: {}", Wrap(platform::LastSocketErr("bind"))));
  }
  std::promise<Result<void>> taken;
  std::shared_future<Result<void>> outcome = taken.get_future().share();
  std::thread([listener = std::move(listener), nearAddr, stream = std::move(stream), taken = std::move(taken),
               until = Clock::now() + opts.acceptLimit]() mutable {
    auto farEnd = acceptFrom(listener, nearAddr, until);
    listener.Reset();
    if (!farEnd) {
      // Closed before the outcome is told, so that whoever sees it finds
      // nothing left open.
      stream.Reset();
      taken.set_value(Fail(farEnd.error()));
      return;
    }
    taken.set_value({});
    relay(std::move(*farEnd), std::move(stream));
  }).detach();
  return ForCurl{std::move(nearEnd), listenAddr, std::move(outcome)};
}
#else
Result<ForCurl> PrepareForCurl(Fd stream, const BridgeOptions& opts) {
  if (platform::IsTcpSocket(stream.Get())) return ForCurl{std::move(stream), std::nullopt, {}};
  return ForCurl{QK_TRY(bridgeToTCP(std::move(stream), opts)), std::nullopt, {}};
}
#endif

}  // namespace qk::net::detail
