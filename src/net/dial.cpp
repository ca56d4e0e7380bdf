/*
 * Opens stream sockets to TCP hosts and Unix paths under both a deadline and a cancellable
 * context. DialTCP resolves the host, trying a numeric parse before the resolver, and passes each
 * address in turn to ConnectAddr. ConnectAddr starts a non-blocking connect and polls the socket
 * together with a wake handle that the context signals when it ends. All addresses share one
 * deadline. SplitHostPort and JoinHostPort convert between "host:port" text and its parts.
 */
#include "net/dial.h"

#include <charconv>
#include <cstring>

#include "net/sockaddr_dial.h"
#include "platform/poll.h"
#include "platform/socket_api.h"
#include "platform/wake.h"

namespace qk::net {

// After closing, the handle is marked empty, so the destructor or a second Reset passes kNoSocket.
void Fd::Reset() {
  platform::CloseSocket(fd_);
  fd_ = platform::kNoSocket;
}

namespace detail {
namespace {

// Keep-alive is handed over in whole seconds rounded up, so 1500 ms becomes 2 s; zero or less
// skips it. Failures of either option are ignored.
void setOptions(platform::SocketHandle fd, const DialOptions& opts) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (opts.keepalive.count() > 0) {
    (void)platform::SetKeepAlive(fd, std::chrono::ceil<std::chrono::seconds>(opts.keepalive));
  }
}

}  // namespace

// The socket is opened non-blocking, so connect may report a pending state that is then waited
// for. The Fd closes the socket on every failing return.
Result<Fd> ConnectAddr(const Context& ctx, int family, const sockaddr* addr, socklen_t len, std::string_view label,
                       const DialOptions& opts, Clock::time_point deadline) {
  const bool local = family == AF_UNIX;
  const std::string_view net = local ? "unix" : "tcp";
  if (auto e = ctx.Err()) return Fail(Errorf("dial {} {}: {}", net, label, Wrap(*e)));
  auto opened = platform::OpenSocket(family, SOCK_STREAM, local ? 0 : IPPROTO_TCP, true);
  if (!opened) return Fail(Errorf("dial {} {}: {}", net, label, Wrap(opened.error())));
  Fd sock(*opened);
  // Unix sockets get neither TCP_NODELAY nor keep-alive.
  if (!local) setOptions(sock.Get(), opts);

  if (::connect(sock.Get(), addr, len) != 0) {
    if (int code = platform::LastSocketCode(); !platform::IsConnectPending(code)) {
      return Fail(Errorf("dial {} {}: {}", net, label, Wrap(platform::SocketErr("connect", code))));
    }
    // Wait for the connect, the limit, or the context's end (a wake-up that
    // the context's OnDone signals).
    auto wake = platform::Wake::Open();
    if (!wake) return Fail(Errorf("dial {} {}: {}", net, label, Wrap(wake.error())));
    // The callback points into wake, which is declared before reg and so outlives the
    // registration.
    Registration reg = ctx.OnDone([w = &*wake] { w->Signal(); });
    for (;;) {
      auto now = Clock::now();
      if (auto e = ctx.Err()) return Fail(Errorf("dial {} {}: {}", net, label, Wrap(*e)));
      if (now >= deadline) return Fail(Errorf("dial {} {}: {}", net, label, Wrap(ErrConnectTimeout)));
      // Rounded up, so a deadline 0.4 ms away polls for 1 ms rather than 0. Each poll is capped at
      // 60 s, and time and context are checked again after every return.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      platform::PollItem items[2] = {{sock.Get(), platform::kPollOut, 0}, {wake->Handle(), platform::kPollIn, 0}};
      auto n = platform::Poll(items, std::min<std::chrono::milliseconds>(left, std::chrono::seconds(60)));
      if (!n) return Fail(Errorf("dial {} {}: {}", net, label, Wrap(n.error())));
      // The wake is checked before the socket so that cancellation wins; the next pass returns
      // ctx.Err(). A poll where neither item is ready loops back to the deadline check.
      if (items[1].revents) continue;  // the context's end; reported above
      if (items[0].revents) break;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    // Writability only means the connect ended; SO_ERROR tells success from failure, with the last
    // socket code used if it cannot be read.
    if (::getsockopt(sock.Get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &elen) != 0) {
      err = platform::LastSocketCode();
    }
    if (err != 0) return Fail(Errorf("dial {} {}: {}", net, label, Wrap(platform::SocketErr("connect", err))));
  }
  // Blocking from here on; the user of the socket decides.
  (void)platform::SetNonBlocking(sock.Get(), false);
  return sock;
}

}  // namespace detail

Result<Fd> DialTCP(const Context& ctx, std::string_view hostIn, uint16_t port, const DialOptions& opts) {
  std::string host(hostIn);
  // Brackets are stripped only when both are present, so "[::1]" becomes "::1" and the label is
  // rebuilt as "[::1]:port".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string label = JoinHostPort(host, port);
  if (auto e = ctx.Err()) return Fail(Errorf("dial tcp {}: {}", label, Wrap(*e)));
  // One deadline for every address, taken before resolution.
  auto deadline = Clock::now() + opts.connectTimeout;

  if (auto r = platform::StartSockets(); !r) return Fail(Errorf("dial tcp {}: {}", label, Wrap(r.error())));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // Literals first: no resolver involved.
  hints.ai_flags |= AI_NUMERICHOST;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  // Only EAI_NONAME, meaning the text is not a literal, leads to a real lookup; any other code
  // fails at once.
  if (rc == EAI_NONAME) {
    hints.ai_flags &= ~AI_NUMERICHOST;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  if (rc != 0) {
    return Fail(Errorf("dial tcp {}: lookup {}: {}", label, host, platform::LookupErrorText(rc)));
  }
  std::optional<Error> last;
  // Addresses are tried in resolver order. The loop stops early once the context has ended or the
  // shared deadline has passed, since every later address would fail the same way.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto fd = detail::ConnectAddr(ctx, ai->ai_family, ai->ai_addr, ai->ai_addrlen, label, opts, deadline);
    if (fd) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = fd.error();
    if (ctx.Done() || Is(*last, ErrConnectTimeout)) break;
  }
  ::freeaddrinfo(res);
  // Reached only when the resolver returned an empty list.
  if (!last) last = Errorf("dial tcp {}: no addresses", label);
  return Fail(*last);
}

Result<Fd> DialUnix(const Context& ctx, std::string_view path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for the terminating zero that addr{} left in sun_path, and an embedded
  // zero would cut it short.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string_view::npos) {
    return Fail(Errorf("dial unix {}: invalid socket path", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return detail::ConnectAddr(ctx, AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, path,
                             DialOptions{.connectTimeout = timeout, .keepalive = {}}, Clock::now() + timeout);
}

Result<Fd> DialTCPAddr(const Context& ctx, std::string_view address, const DialOptions& opts) {
  auto [host, port] = QK_TRY(SplitHostPort(address));
  return DialTCP(ctx, host, port, opts);
}

// Bracketed form: the host is what lies before the first ']' and ':' must follow, so "[::1]:80"
// gives ("::1", 80) and "[::1]80" fails. Otherwise the last ':' splits, and a second colon is
// refused, so a bare "::1:80" fails.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("address {}: missing ']'", address));
    host = address.substr(1, close - 1);
    auto rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return Fail(Errorf("address {}: missing port", address));
    port = rest.substr(1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port", address));
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Fail(Errorf("address {}: too many colons", address));
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port text must parse and fit in 16 bits: empty text, "80x" and "70000" all fail.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    return Fail(Errorf("address {}: invalid port", address));
  }
  return std::pair<std::string, uint16_t>(std::string(host), static_cast<uint16_t>(value));
}

// Any ':' marks an IPv6 literal, so ("::1", 80) gives "[::1]:80", which SplitHostPort reads back.
std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace qk::net
