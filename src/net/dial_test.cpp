#include "net/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sys_error.h"

namespace qk::net {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 (or ::1) with a free port.
struct Listener {
  Fd fd;
  uint16_t port = 0;
  explicit Listener(int family = AF_INET) {
    fd = Fd(::socket(family, SOCK_STREAM, 0));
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
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
};

TEST(DialTCP, ConnectsWithKeepAliveAndNoDelay) {
  Listener l;
  auto fd = DialTCP(Background(), "127.0.0.1", l.port);
  ASSERT_TRUE(fd) << fd.error().Text();
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(::getsockopt(fd->Get(), SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(::getsockopt(fd->Get(), IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
  EXPECT_EQ(v, 15);
  ASSERT_EQ(::getsockopt(fd->Get(), IPPROTO_TCP, TCP_KEEPINTVL, &v, &len), 0);
  EXPECT_EQ(v, 15);
  ASSERT_EQ(::getsockopt(fd->Get(), IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_EQ(v, 1);
  // The accepted end sees it.
  Fd peer(::accept(l.fd.Get(), nullptr, nullptr));
  EXPECT_TRUE(peer);
  ASSERT_EQ(::write(fd->Get(), "x", 1), 1);
  char c;
  EXPECT_EQ(::read(peer.Get(), &c, 1), 1);
}

TEST(DialTCP, AddressForms) {
  Listener l;
  EXPECT_TRUE(DialTCPAddr(Background(), fmt::format("127.0.0.1:{}", l.port)));
  EXPECT_TRUE(DialTCPAddr(Background(), fmt::format("localhost:{}", l.port)));
  Listener l6(AF_INET6);
  if (l6.fd) {
    EXPECT_TRUE(DialTCPAddr(Background(), fmt::format("[::1]:{}", l6.port)));
    EXPECT_TRUE(DialTCP(Background(), "[::1]", l6.port));
  }
}

TEST(DialTCP, RefusedKeepsTheErrorNumber) {
  uint16_t port;
  {
    Listener l;
    port = l.port;
  }
  auto fd = DialTCP(Background(), "127.0.0.1", port);
  ASSERT_FALSE(fd);
  const auto* sys = As<platform::SysError>(fd.error());
  ASSERT_NE(sys, nullptr) << fd.error().Text();
  EXPECT_EQ(sys->code, ECONNREFUSED);
  EXPECT_NE(fd.error().Text().find(fmt::format("127.0.0.1:{}", port)), std::string::npos) << fd.error().Text();
}

// A listener whose accept queue is full: further SYNs are dropped, so a
// connect to it stays pending.
struct BlackHole {
  Listener l;
  std::vector<Fd> fill;
  BlackHole() {
    ::listen(l.fd.Get(), 0);
    for (int i = 0; i < 8; i++) {
      Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(l.port);
      (void)::connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      fill.push_back(std::move(s));
    }
    std::this_thread::sleep_for(50ms);
  }
};

TEST(DialTCP, CancelEndsAPendingConnect) {
  BlackHole hole;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  auto fd = DialTCP(ctx, "127.0.0.1", hole.l.port);
  auto took = Clock::now() - start;
  t.join();
  ASSERT_FALSE(fd);
  EXPECT_TRUE(Is(fd.error(), ErrCanceled)) << fd.error().Text();
  EXPECT_LT(took, 300ms);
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
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 500ms);
}

TEST(DialTCP, DeadlineOfTheContext) {
  BlackHole hole;
  auto [ctx, unused] = WithTimeout(Background(), 100ms);
  auto fd = DialTCP(ctx, "127.0.0.1", hole.l.port);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(Is(fd.error(), ErrDeadlineExceeded)) << fd.error().Text();
}

TEST(DialUnix, ConnectsAndTellsAMissingSocket) {
  std::string dir = (std::filesystem::temp_directory_path() / "dial-unix-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/sock";
  Fd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);

  auto fd = DialUnix(Background(), path, 3s);
  ASSERT_TRUE(fd) << fd.error().Text();
  Fd peer(::accept(listener.Get(), nullptr, nullptr));
  ASSERT_TRUE(peer);
  ASSERT_EQ(::write(fd->Get(), "x", 1), 1);  // blocking, connected
  char c = 0;
  ASSERT_EQ(::read(peer.Get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');

  auto missing = DialUnix(Background(), dir + "/none", 3s);
  ASSERT_FALSE(missing);
  const auto* sys = As<platform::SysError>(missing.error());
  ASSERT_NE(sys, nullptr) << missing.error().Text();
  EXPECT_EQ(sys->code, ENOENT);
  EXPECT_EQ(missing.error().Text().find("dial unix " + dir + "/none: "), 0u) << missing.error().Text();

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
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.2", 8443), "10.0.0.2:8443");
}

TEST(Fd, OwnsAndReleases) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    Fd a(p[0]);
    Fd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), p[0]);
    int raw = b.Release();
    EXPECT_EQ(raw, p[0]);
    ::close(raw);
  }
  Fd w(p[1]);
  w.Reset();
  EXPECT_EQ(::write(p[1], "x", 1), -1);
}

}  // namespace
}  // namespace qk::net
