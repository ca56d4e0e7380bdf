// The system's own socket declarations (addresses, getaddrinfo, connect,
// send, socket options): Winsock 2 on Windows, the POSIX headers elsewhere.
// Option values go through `const char*` and lengths through socklen_t,
// which both systems accept.
#pragma once

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif
