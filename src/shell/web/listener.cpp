#include "shell/web/listener.h"

#include "platform/socket_api.h"

namespace qk::web {

Result<Listener> ListenExclusive(const std::string& address, int port, int backlog) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return Fail(Errorf("cannot listen on {}:{}: not an IPv4 address and port", address, port));
  }
  platform::SocketHandle s = QK_TRY(platform::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, true));
  auto fail = [&](std::string_view op) {
    Error err = platform::LastSocketErr(op);
    platform::CloseSocket(s);
    return Fail(Errorf("cannot listen on {}:{} ({})", address, port, Wrap(err)));
  };
  int yes = 1;
#ifdef _WIN32
  // Windows lets a later socket with SO_REUSEADDR take over a bound port
  // unless the first claims it exclusively.
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
    return fail("setsockopt SO_EXCLUSIVEADDRUSE");
  }
#else
  // Here SO_REUSEADDR only lets the port be bound again while connections of
  // an earlier run linger; Linux never lets a second socket bind beside a
  // listening one with it. SO_REUSEPORT, which would, is never set.
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
    return fail("setsockopt SO_REUSEADDR");
  }
#endif
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(s, backlog) != 0) return fail("listen");
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail("getsockname");
  return Listener{.socket = s, .port = ntohs(bound.sin_port)};
}

}  // namespace qk::web
