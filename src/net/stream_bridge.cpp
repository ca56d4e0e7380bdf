#include "net/stream_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "net/sockaddr_dial.h"
#include "platform/sys_error.h"

namespace qk::net::detail {
namespace {

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Copies from one socket to the other until the first end, error or
// shutdown.
void pump(int from, int to) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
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
    ::shutdown(a.Get(), SHUT_RDWR);
    ::shutdown(b.Get(), SHUT_RDWR);
  });
  pump(a.Get(), b.Get());
  ::shutdown(a.Get(), SHUT_RDWR);
  ::shutdown(b.Get(), SHUT_RDWR);
  back.join();
}

}  // namespace

bool IsTCP(int fd) {
  int type = 0, protocol = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0) return false;
  return protocol == IPPROTO_TCP;
}

Result<Fd> BridgeToTCP(Fd stream) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Fail(Errorf("bridge: {}", Wrap(platform::LastSysErr("socket", ""))));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener.Get(), 1) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Errorf("bridge: {}", Wrap(platform::LastSysErr("listen", ""))));
  }

  // Connected like DialTCP connects (non-blocking, then waited for), which is
  // what lets curl's own connect() on it succeed.
  DialOptions opts;
  opts.keepalive = {};
  Fd near = QK_TRY(ConnectAddr(Background(), AF_INET, reinterpret_cast<sockaddr*>(&addr), len, "bridge", opts,
                               Clock::now() + opts.connectTimeout));
  sockaddr_in nearAddr{};
  len = sizeof nearAddr;
  if (::getsockname(near.Get(), reinterpret_cast<sockaddr*>(&nearAddr), &len) != 0) {
    return Fail(Errorf("bridge: {}", Wrap(platform::LastSysErr("getsockname", ""))));
  }
  // Only our own socket may take the far end: another local program that
  // raced to the port is refused.
  for (;;) {
    sockaddr_in peer{};
    len = sizeof peer;
    Fd far(::accept4(listener.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!far) {
      if (errno == EINTR) continue;
      return Fail(Errorf("bridge: {}", Wrap(platform::LastSysErr("accept", ""))));
    }
    if (!sameAddress(peer, nearAddr)) continue;
    std::thread(relay, std::move(far), std::move(stream)).detach();
    return near;
  }
}

}  // namespace qk::net::detail
