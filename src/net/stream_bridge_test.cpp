// The Windows relay between curl's own socket and a dialled stream: it waits
// a bounded time for curl's connection, whoever else connects first, and
// leaves nothing open when it gives up.
#include "net/stream_bridge.h"

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/sys_error.h"

namespace qk::net::detail {
namespace {

using namespace std::chrono_literals;

// How long a test waits on what should already have happened, so that a
// fault fails the test instead of hanging it. Never reached when all is well.
constexpr auto kGuard = 60s;

sockaddr_in loopback(uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

Fd openTcp() {
  auto s = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  return s ? Fd(*s) : Fd();
}

// A receive on s gives up after the guard time.
void guardReceives(const Fd& s) {
  auto limit = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(kGuard).count());
  ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}

// Both ends of a TCP connection over 127.0.0.1: the stream as dialled, and
// the phone's end of it.
struct Connection {
  Fd dialled, phone;
  Connection() {
    Fd listener = openTcp();
    sockaddr_in a = loopback();
    socklen_t len = sizeof a;
    if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener.Get(), 1) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    dialled = openTcp();
    if (::connect(dialled.Get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    if (auto s = platform::AcceptSocket(listener.Get())) phone = Fd(*s);
    guardReceives(phone);
  }
};

int connectTo(const Fd& s, const sockaddr_in& to) {
  return ::connect(s.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ? 0 : platform::LastSocketCode();
}

// Reads until the peer ends (or resets) the connection: what came before the
// end, or "(no end)" when none came within the guard time.
std::string readToEnd(const Fd& s) {
  std::string got;
  char buf[256];
  for (;;) {
    std::ptrdiff_t n = platform::RecvSome(s.Get(), buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    return n < 0 && platform::LastSocketCode() == WSAETIMEDOUT ? "(no end)" : got;
  }
}

TEST(StreamBridge, WaitsForCurlAloneAndGivesUpWithinItsLimit) {
  struct Case {
    const char* what;
    bool stranger;  // another connection reaches the listener first
    bool curl;      // curl connects its socket
  };
  const Case cases[] = {
      {"curl alone", false, true},
      {"a stranger, then curl", true, true},
      {"nobody", false, false},
      {"a stranger, and curl never", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn;
    ASSERT_TRUE(conn.dialled && conn.phone);
    // Short where the limit is meant to pass; the default where it is not.
    BridgeOptions opts;
    if (!c.curl) opts.acceptLimit = 200ms;
    auto handed = PrepareForCurl(std::move(conn.dialled), opts);
    ASSERT_TRUE(handed) << handed.error().Text();
    ASSERT_TRUE(handed->connectTo);
    ASSERT_TRUE(handed->taken.valid());
    const sockaddr_in relay = *handed->connectTo;

    if (c.stranger) {
      Fd stranger = openTcp();
      guardReceives(stranger);
      ASSERT_EQ(connectTo(stranger, relay), 0);
      // Turned away: closed without a byte.
      EXPECT_EQ(readToEnd(stranger), "");
    }

    if (c.curl) {
      ASSERT_EQ(connectTo(handed->socket, relay), 0);
      ASSERT_EQ(handed->taken.wait_for(kGuard), std::future_status::ready);
      ASSERT_TRUE(handed->taken.get()) << handed->taken.get().error().Text();
      guardReceives(handed->socket);
      // Bytes go both ways; curl's end closing ends the phone's too.
      ASSERT_EQ(platform::SendSome(handed->socket.Get(), "GET", 3), 3);
      char buf[3];
      ASSERT_EQ(platform::RecvSome(conn.phone.Get(), buf, 3), 3);
      EXPECT_EQ(std::string(buf, 3), "GET");
      ASSERT_EQ(platform::SendSome(conn.phone.Get(), "200", 3), 3);
      ASSERT_EQ(platform::RecvSome(handed->socket.Get(), buf, 3), 3);
      EXPECT_EQ(std::string(buf, 3), "200");
      handed->socket.Reset();
      EXPECT_EQ(readToEnd(conn.phone), "");
      continue;
    }

    ASSERT_EQ(handed->taken.wait_for(kGuard), std::future_status::ready);
    const Result<void>& outcome = handed->taken.get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(Is(outcome.error(), ErrRelayNotReached)) << outcome.error().Text();
    EXPECT_NE(outcome.error().Text().find(c.stranger ? "1 from elsewhere" : "0 from elsewhere"), std::string::npos)
        << outcome.error().Text();
    // The stream is closed, and so is the listener: curl coming late is refused.
    EXPECT_EQ(readToEnd(conn.phone), "");
    EXPECT_EQ(connectTo(handed->socket, relay), WSAECONNREFUSED);
  }
}

}  // namespace
}  // namespace qk::net::detail
