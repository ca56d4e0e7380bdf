/*
 * Tests the dial helpers against loopback peers. They cover TCP connects and their socket options,
 * address forms, refused peers, cancelled and timed-out connects, Unix-socket dialing, host:port
 * splitting and joining, and Fd ownership. Listener binds an ephemeral loopback port for each
 * test. BlackHole builds on Listener by filling its accept queue, so a later connect stays pending
 * and the timing tests can see what ends a dial.
 */
#include "net/dial.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/socket_api.h"
#include "platform/sys_error.h"

namespace qk::net {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
// The platform's error number for a refused connect, compared with SysError::code.
constexpr int kRefused = WSAECONNREFUSED;
#else
constexpr int kRefused = ECONNREFUSED;
#endif

// Returns an empty Fd when OpenSocket fails, so callers check validity instead of a Result.
Fd openTcp(int family = AF_INET, bool nonBlocking = false) {
  auto s = platform::OpenSocket(family, SOCK_STREAM, 0, nonBlocking);
  return s ? Fd(*s) : Fd();
}

Fd acceptOne(const Fd& listener) {
  auto s = platform::AcceptSocket(listener.Get());
  return s ? Fd(*s) : Fd();
}

// A listening socket on 127.0.0.1 (or ::1) with a free port.
struct Listener {
  Fd fd;
  uint16_t port = 0;
  // Binds port 0 so the kernel picks a free port, then reads it back with getsockname. If bind or
  // listen fails, fd is reset and port stays 0; AddressForms uses the empty fd to skip IPv6 where
  // ::1 is unavailable.
  explicit Listener(int family = AF_INET) {
    fd = openTcp(family);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.Get(), 16) != 0) {
      fd.Reset();
      return;
    }
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    // getsockname reports the port in network byte order, hence ntohs.
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
};

TEST(DialTCP, ConnectsWithKeepAliveAndNoDelay) {
  Listener l;
  auto fd = DialTCP(Background(), "127.0.0.1", l.port);
  ASSERT_TRUE(fd) << fd.error().Text();
  // Reads one int socket option from the dialed socket; the char* cast suits the Windows
  // getsockopt signature as well as POSIX.
  auto option = [&](int level, int name) {
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd->Get(), level, name, reinterpret_cast<char*>(&v), &len), 0) << name;
    return v;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
#ifndef _WIN32  // Windows sets both times in one call that cannot be read back
  // DialTCP is expected to set both keep-alive idle and probe interval to 15 seconds.
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
#endif
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  // The accepted end sees it.
  Fd peer = acceptOne(l.fd);
  EXPECT_TRUE(peer);
  // One byte sent from the dialed end and read on the accepted end shows the connection works in
  // both directions.
  ASSERT_EQ(platform::SendSome(fd->Get(), "x", 1), 1);
  char c;
  EXPECT_EQ(platform::RecvSome(peer.Get(), &c, 1), 1);
}

TEST(DialTCP, AddressForms) {
  Listener l;
  EXPECT_TRUE(DialTCPAddr(Background(), fmt::format("127.0.0.1:{}", l.port)));
  EXPECT_TRUE(DialTCPAddr(Background(), fmt::format("localhost:{}", l.port)));
  Listener l6(AF_INET6);
  // The IPv6 checks run only when a ::1 listener could be opened.
  if (l6.fd) {
    EXPECT_TRUE(DialTCPAddr(Background(), fmt::format("[::1]:{}", l6.port)));
    // DialTCP also takes a bracketed IPv6 host with a separate port.
    EXPECT_TRUE(DialTCP(Background(), "[::1]", l6.port));
  }
}

TEST(DialTCP, RefusedKeepsTheErrorNumber) {
  uint16_t port;
  {
    // The listener closes at the end of this block, so its port is free and nothing listens on it
    // when the dial runs.
    Listener l;
    port = l.port;
  }
  auto fd = DialTCP(Background(), "127.0.0.1", port);
  ASSERT_FALSE(fd);
  const auto* sys = As<platform::SysError>(fd.error());
  ASSERT_NE(sys, nullptr) << fd.error().Text();
  EXPECT_EQ(sys->code, kRefused);
  // The error text must name the dialed address and port.
  EXPECT_NE(fd.error().Text().find(fmt::format("127.0.0.1:{}", port)), std::string::npos) << fd.error().Text();
}

// A listener whose accept queue is full: further SYNs are dropped, so a
// connect to it stays pending. (Linux drops them, and so does Wine, whose
// sockets are Linux's; Windows itself would refuse them.)
struct BlackHole {
  Listener l;
  std::vector<Fd> fill;
  // Backlog 0, then eight nonblocking connects, fills the queue. The 50 ms sleep lets those
  // handshakes settle before the test's own dial.
  BlackHole() {
    ::listen(l.fd.Get(), 0);
    for (int i = 0; i < 8; i++) {
      Fd s = openTcp(AF_INET, true);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(l.port);
      (void)::connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The filling sockets are kept for the hole's lifetime; closing them would free queue
      // places.
      fill.push_back(std::move(s));
    }
    std::this_thread::sleep_for(50ms);
  }
};

// An end that must come at once is checked against this: far below the other
// limit in play, far above any pause of a loaded machine (sanitizers, Wine).
constexpr auto kPrompt = 20s;

TEST(DialTCP, CancelEndsAPendingConnect) {
  BlackHole hole;
  DialOptions o;
  o.connectTimeout = 60s;  // only the cancel can end the dial soon
  auto [ctx, cancel] = WithCancel(Background());
  // Cancels after 100 ms, while the dial is stuck on the full queue; the cancel function is copied
  // into the thread.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  auto fd = DialTCP(ctx, "127.0.0.1", hole.l.port, o);
  auto took = Clock::now() - start;
  // Joined before any ASSERT can return, since destroying a joinable std::thread terminates the
  // program.
  t.join();
  ASSERT_FALSE(fd);
  EXPECT_TRUE(Is(fd.error(), ErrCanceled)) << fd.error().Text();
  // Under kPrompt, far below the 60 s timeout, so only the cancel can have ended it.
  EXPECT_LT(took, kPrompt);
}

TEST(DialTCP, ConnectLimit) {
  BlackHole hole;
  DialOptions o;
  o.connectTimeout = 150ms;
  auto start = Clock::now();
  auto fd = DialTCP(Background(), "127.0.0.1", hole.l.port, o);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(Is(fd.error(), ErrConnectTimeout)) << fd.error().Text();
  auto took = Clock::now() - start;
  // The dial must not give up before the 150 ms limit.
  EXPECT_GE(took, o.connectTimeout);
  EXPECT_LT(took, DialOptions{}.connectTimeout / 2);  // the limit set, not the default
}

TEST(DialTCP, DeadlineOfTheContext) {
  BlackHole hole;
  // A 100 ms context deadline with default options must report ErrDeadlineExceeded, not the
  // connect timeout.
  auto [ctx, unused] = WithTimeout(Background(), 100ms);
  auto fd = DialTCP(ctx, "127.0.0.1", hole.l.port);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(Is(fd.error(), ErrDeadlineExceeded)) << fd.error().Text();
}

TEST(DialUnix, ConnectsAndTellsAMissingSocket) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("dial-unix-{:016x}", std::random_device{}());
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  std::string path = (dir / "sock").string();
  auto opened = platform::OpenSocket(AF_UNIX, SOCK_STREAM, 0);
#ifdef _WIN32
  // Wine 8 has no Unix sockets for Windows programs; Windows has them.
  const auto* noFamily = opened ? nullptr : As<platform::SysError>(opened.error());
  if (noFamily && noFamily->code == WSAEAFNOSUPPORT) GTEST_SKIP() << opened.error().Text();
#endif
  ASSERT_TRUE(opened) << opened.error().Text();
  Fd listener(*opened);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // No NUL is copied: the zeroed sockaddr_un supplies it, provided path is shorter than sun_path.
  std::memcpy(a.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);

  auto fd = DialUnix(Background(), path, 3s);
  ASSERT_TRUE(fd) << fd.error().Text();
  Fd peer = acceptOne(listener);
  ASSERT_TRUE(peer);
  ASSERT_EQ(platform::SendSome(fd->Get(), "x", 1), 1);  // blocking, connected
  char c = 0;
  ASSERT_EQ(platform::RecvSome(peer.Get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');

  std::string none = (dir / "none").string();
  auto missing = DialUnix(Background(), none, 3s);
  ASSERT_FALSE(missing);
  const auto* sys = As<platform::SysError>(missing.error());
  ASSERT_NE(sys, nullptr) << missing.error().Text();
#ifdef _WIN32
  // A missing socket file shows as refused on Windows and as ENOENT elsewhere.
  EXPECT_EQ(sys->code, WSAECONNREFUSED) << missing.error().Text();
#else
  EXPECT_EQ(sys->code, ENOENT);
#endif
  // find must return 0, so the text has to begin with the "dial unix <path>: " prefix.
  EXPECT_EQ(missing.error().Text().find("dial unix " + none + ": "), 0u) << missing.error().Text();

  // 200 characters do not fit in sun_path, so the dial must fail.
  auto tooLong = DialUnix(Background(), std::string(200, 'a'), 3s);
  ASSERT_FALSE(tooLong);
  std::filesystem::remove_all(dir);
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in;
    std::string host;
    int port;  // -1: error
  };
  // Covers a zone-scoped IPv6 host, port 0, a bare IPv6 host with a colon port, and missing,
  // empty, out-of-range and non-numeric ports. It also covers a bracketed host with no port and a
  // missing closing bracket.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:8443", "127.0.0.1", 8443},
           {"phone.local:1", "phone.local", 1},
           {"[fe80::1%eth0]:8443", "fe80::1%eth0", 8443},
           {"[::1]:0", "::1", 0},
           {"::1:80", "", -1},
           {"host", "", -1},
           {"host:", "", -1},
           {"host:65536", "", -1},
           {"host:8x", "", -1},
           {"[::1]", "", -1},
           {"[::1:80", "", -1},
       }) {
    auto r = SplitHostPort(c.in);
    if (c.port < 0) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    // ASSERT, because r->first below is only valid on success.
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
  // An IPv6 host is bracketed; an IPv4 host is left bare.
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.2", 8443), "10.0.0.2:8443");
}

TEST(Fd, OwnsAndReleases) {
  auto opened = platform::OpenSocket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(opened) << opened.error().Text();
  platform::SocketHandle raw = *opened;
  {
    Fd a(raw);
    // Moving leaves the source invalid; Release then returns the handle without closing it.
    Fd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
    EXPECT_EQ(b.Release(), raw);
  }
  // Released, so still open: it can be bound. Owned again, then closed.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // bind succeeding after b's destructor shows the released handle is still open.
  EXPECT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  Fd w(raw);
  w.Reset();
  EXPECT_FALSE(w.Valid());
  EXPECT_NE(::bind(raw, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
}

}  // namespace
}  // namespace qk::net
