/*
 * Wraps Winsock behind the platform's socket calls: opening, accepting, options, sending,
 * receiving and error text. Each call that creates a socket first runs StartSockets, so callers
 * need no separate start-up step. Handles pass through the program as SocketHandle and are cast
 * back to SOCKET at every Winsock call. Failures become Error values through SysErr, which carries
 * the Winsock code. After SendSome, RecvSome or a connect fails, callers read LastSocketCode and
 * classify it with IsRetry or IsConnectPending.
 */
#include "platform/socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on

#include <algorithm>

#include "platform/sys_error.h"

namespace qk::platform {
namespace {

// The documented control code; mingw-w64's headers lack it.
constexpr DWORD kUdpConnReset = _WSAIOW(IOC_VENDOR, 12);

}  // namespace

Result<void> StartSockets() {
  // The lambda runs once, on the first call, through a function-local static; its result is kept,
  // so a failed start is returned again on every later call and is never retried.
  static const int status = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (status != 0) return Fail(SocketErr("WSAStartup", status));
  return {};
}

Result<SocketHandle> OpenSocket(int family, int type, int protocol, bool nonBlocking) {
  QK_TRY(StartSockets());
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(LastSocketErr("socket"));
  if (type == SOCK_DGRAM) {
    // Otherwise a receive fails with WSAECONNRESET after a datagram sent
    // earlier drew an ICMP "port unreachable".
    BOOL off = FALSE;
    DWORD ignored = 0;
    (void)::WSAIoctl(s, kUdpConnReset, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
  }
  if (nonBlocking) {
    // On failure the new socket is closed here, so a caller never receives a half-prepared handle.
    if (auto r = SetNonBlocking(s, true); !r) {
      ::closesocket(s);
      return Fail(r.error());
    }
  }
  return static_cast<SocketHandle>(s);
}

Result<SocketHandle> AcceptSocket(SocketHandle listener) {
  QK_TRY(StartSockets());
  for (;;) {
    SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      (void)::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      return static_cast<SocketHandle>(s);
    }
    // An interrupted accept is tried again; any other failure ends the loop with an error.
    if (::WSAGetLastError() != WSAEINTR) return Fail(LastSocketErr("accept"));
  }
}

void CloseSocket(SocketHandle s) {
  // kNoSocket is skipped, so closing an empty handle does nothing.
  if (s != kNoSocket) ::closesocket(static_cast<SOCKET>(s));
}

// This stops traffic in both directions, but the handle stays open until CloseSocket.
void ShutdownSocket(SocketHandle s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }

Result<void> SetNonBlocking(SocketHandle s, bool on) {
  u_long mode = on ? 1 : 0;
  if (::ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &mode) != 0) return Fail(LastSocketErr("ioctlsocket FIONBIO"));
  return {};
}

Result<void> SetKeepAlive(SocketHandle s, std::chrono::seconds period) {
  // One call sets both times, in milliseconds.
  tcp_keepalive vals{};
  vals.onoff = 1;
  // For example, a period of 30 seconds gives 30000 ms, used both as the idle time before the
  // first probe and as the gap between probes.
  vals.keepalivetime = static_cast<u_long>(std::chrono::milliseconds(period).count());
  vals.keepaliveinterval = vals.keepalivetime;
  DWORD ignored = 0;
  if (::WSAIoctl(static_cast<SOCKET>(s), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &ignored, nullptr,
                 nullptr) != 0) {
    return Fail(LastSocketErr("WSAIoctl SIO_KEEPALIVE_VALS"));
  }
  return {};
}

bool IsTcpSocket(SocketHandle s) {
  WSAPROTOCOL_INFOW info{};
  int len = sizeof info;
  // A handle that is not a socket fails this query and counts as not TCP.
  if (::getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &len) != 0) {
    return false;
  }
  return (info.iAddressFamily == AF_INET || info.iAddressFamily == AF_INET6) && info.iSocketType == SOCK_STREAM &&
         info.iProtocol == IPPROTO_TCP;
}

std::ptrdiff_t SendSome(SocketHandle s, const void* data, size_t size) {
  // send takes an int length, so at most 1 << 30 (1073741824) bytes go per call; a larger buffer
  // yields a short count and the caller sends the rest. A failure returns SOCKET_ERROR (-1).
  int n = static_cast<int>(std::min<size_t>(size, 1 << 30));
  return ::send(static_cast<SOCKET>(s), static_cast<const char*>(data), n, 0);
}

std::ptrdiff_t RecvSome(SocketHandle s, void* data, size_t size) {
  int n = static_cast<int>(std::min<size_t>(size, 1 << 30));
  return ::recv(static_cast<SOCKET>(s), static_cast<char*>(data), n, 0);
}

int LastSocketCode() { return ::WSAGetLastError(); }

bool IsRetry(int code) { return code == WSAEINTR || code == WSAEWOULDBLOCK; }

// Winsock answers a non-blocking connect with "would block", not "in progress".
bool IsConnectPending(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }

Error SocketErr(std::string_view op, int code) { return SysErr(op, "", code); }

Error LastSocketErr(std::string_view op) { return SysErr(op, "", ::WSAGetLastError()); }

std::string LookupErrorText(int rc) {
  // getaddrinfo's results are Winsock error numbers: the system's words for
  // them, without the operation in front.
  std::string text = SocketErr("getaddrinfo", rc).Text();
  // With an empty path SysErr writes "op: words", so the first ": " follows the operation; for
  // example "getaddrinfo: <words>" becomes "<words>". Text without ": " is returned whole.
  auto colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

}  // namespace qk::platform
