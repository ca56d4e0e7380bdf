// A socket as the system names it, and the calls on one that differ between
// systems: opening, accepting, closing, blocking mode, keep-alive and the
// system's error numbers as our error values. The system's own declarations
// (addresses, connect, send…) come from platform/socket_api.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace qk::platform {

// A descriptor on POSIX, a SOCKET (a handle number) on Windows.
#ifdef _WIN32
using SocketHandle = uintptr_t;
inline constexpr SocketHandle kNoSocket = ~uintptr_t{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// Readies the system's sockets once per process (WSAStartup on Windows);
// every other call here does it too. Only name lookups need it beforehand.
Result<void> StartSockets();

// A new socket that child processes do not inherit; non-blocking when asked.
// A datagram socket on Windows is told not to report an earlier send's ICMP
// error on a later receive.
Result<SocketHandle> OpenSocket(int family, int type, int protocol, bool nonBlocking = false);
// Takes the next connection of a listening socket (not inherited either),
// blocking as the listener is.
Result<SocketHandle> AcceptSocket(SocketHandle listener);
void CloseSocket(SocketHandle s);
// Ends both directions, so a peer and any reader of s see the end.
void ShutdownSocket(SocketHandle s);

Result<void> SetNonBlocking(SocketHandle s, bool on);
// TCP keep-alive on, with `period` both as idle time and probe interval.
Result<void> SetKeepAlive(SocketHandle s, std::chrono::seconds period);
// A connected or connecting TCP socket (IPv4 or IPv6).
bool IsTcpSocket(SocketHandle s);

// One send that never raises SIGPIPE, and one receive: the bytes moved, or -1
// with the reason in LastSocketCode().
std::ptrdiff_t SendSome(SocketHandle s, const void* data, size_t size);
std::ptrdiff_t RecvSome(SocketHandle s, void* data, size_t size);

// The error number of the last failed socket call on this thread (errno, or
// WSAGetLastError on Windows).
int LastSocketCode();
// The call was interrupted or would block: try again after a wait.
bool IsRetry(int code);
// A non-blocking connect goes on in the background.
bool IsConnectPending(int code);
// "connect: Connection refused" with a SysError payload holding code.
Error SocketErr(std::string_view op, int code);
Error LastSocketErr(std::string_view op);
// The words for a failed getaddrinfo's result.
std::string LookupErrorText(int rc);

}  // namespace qk::platform
