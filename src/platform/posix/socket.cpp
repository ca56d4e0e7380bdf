/*
 * Wraps POSIX sockets behind the program's socket handle. Sockets it creates or accepts are
 * close-on-exec, accept retries when a signal interrupts it, and errors come from errno.
 * StartSockets has nothing to set up here.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sys_error.h"

namespace qk::platform {

Result<void> StartSockets() { return {}; }

Result<SocketHandle> OpenSocket(int family, int type, int protocol, bool nonBlocking) {
  // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
  int s = ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
  if (s < 0) return Fail(LastSocketErr("socket"));
  return s;
}

Result<SocketHandle> AcceptSocket(SocketHandle listener) {
  for (;;) {
    // The peer address is not wanted. Without SOCK_NONBLOCK, the accepted socket is blocking
    // whatever the listener's mode.
    int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) return s;
    if (errno != EINTR) return Fail(LastSocketErr("accept"));
  }
}

void CloseSocket(SocketHandle s) {
  // A negative handle stands for no socket and is skipped.
  if (s >= 0) ::close(s);
}

void ShutdownSocket(SocketHandle s) { ::shutdown(s, SHUT_RDWR); }

Result<void> SetNonBlocking(SocketHandle s, bool on) {
  int fl = ::fcntl(s, F_GETFL);
  // The current flags are read first so that only O_NONBLOCK changes.
  if (fl < 0 || ::fcntl(s, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK) != 0) {
    return Fail(LastSocketErr("fcntl"));
  }
  return {};
}

Result<void> SetKeepAlive(SocketHandle s, std::chrono::seconds period) {
  int one = 1;
  int secs = static_cast<int>(period.count());
  // The same period sets both the idle time and the gap between probes. With 30 s, the first probe
  // goes out after 30 s of silence and then one every 30 s; the probe count stays at the system
  // default.
  if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
      ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return Fail(LastSocketErr("setsockopt keep-alive"));
  }
  return {};
}

bool IsTcpSocket(SocketHandle s) {
  int type = 0, protocol = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof protocol;
  if (::getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0) return false;
  return protocol == IPPROTO_TCP;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
std::ptrdiff_t SendSome(SocketHandle s, const void* data, size_t size) { return ::send(s, data, size, MSG_NOSIGNAL); }

std::ptrdiff_t RecvSome(SocketHandle s, void* data, size_t size) { return ::recv(s, data, size, 0); }

int LastSocketCode() { return errno; }

// EAGAIN and EWOULDBLOCK are both checked because they can be different values.
bool IsRetry(int code) { return code == EINTR || code == EAGAIN || code == EWOULDBLOCK; }

bool IsConnectPending(int code) { return code == EINPROGRESS; }

Error SocketErr(std::string_view op, int code) { return SysErr(op, "", code); }

Error LastSocketErr(std::string_view op) { return SysErr(op, "", errno); }

// EAI_SYSTEM means the real cause is in errno rather than in the lookup code.
std::string LookupErrorText(int rc) { return rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc); }

}  // namespace qk::platform
