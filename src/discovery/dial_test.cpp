// Dial's choice of route: a multiplexer host goes through the USB multiplexer
// (a scripted one in this process), every other host by TCP.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/dial.h"
#include "platform/socket_api.h"
#include "support/stream_pair.h"
#include "usbmux/usbmux.h"

namespace qk::discovery {
namespace {

// Reads exactly n bytes, looping over partial reads, and returns false on end of stream or error
// before all n arrive.
bool readFull(platform::SocketHandle fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    auto got = platform::RecvSome(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One request read, one answer written (the multiplexer's packet framing:
// length, version 1, type 8, tag; little-endian), then an echo of the stream.
void serve(net::Fd fd, std::string answer, std::string* request) {
  // h[0] is the packet's whole length including this 16-byte header, so a smaller value ends the
  // exchange and the rest is the request body.
  uint32_t h[4];
  if (!readFull(fd.Get(), h, sizeof h) || h[0] < 16) return;
  request->resize(h[0] - 16);
  if (!readFull(fd.Get(), request->data(), request->size())) return;
  // The reply carries the request's tag back in its fourth word so the client can pair answer with
  // request.
  uint32_t out[4] = {static_cast<uint32_t>(16 + answer.size()), 1, 8, h[3]};
  std::string packet(reinterpret_cast<const char*>(out), sizeof out);
  packet += answer;
  if (platform::SendSome(fd.Get(), packet.data(), packet.size()) != static_cast<std::ptrdiff_t>(packet.size())) return;
  char buf[256];
  // Echoes until the client closes its end, and the thread ends only then, so Join waits on that
  // close.
  for (std::ptrdiff_t n; (n = platform::RecvSome(fd.Get(), buf, sizeof buf)) > 0;) {
    if (platform::SendSome(fd.Get(), buf, static_cast<size_t>(n)) != n) return;
  }
}

// Replaces the multiplexer's dial function for its lifetime. Each dial hands out one end of a
// fresh stream pair and serves the next scripted answer on the other end in its own thread, and
// dials beyond the script fail.
class ScriptedMux {
 public:
  // requests_ is sized once to match answers_ and never resized, so the element pointers handed to
  // serve threads stay valid.
  explicit ScriptedMux(std::vector<std::string> answers) : answers_(std::move(answers)), requests_(answers_.size()) {
    previous_ = usbmux::SetDial([this](const Context&) -> Result<net::Fd> {
      std::lock_guard lock(mu_);
      if (dials_ >= answers_.size()) return Fail(NewError("no more scripted connections"));
      auto [ours, theirs] = qk::testing::StreamPair();
      if (!ours) return Fail(NewError("no socket pair"));
      threads_.emplace_back(serve, std::move(theirs), answers_[dials_], &requests_[dials_]);
      ++dials_;
      return std::move(ours);
    });
  }
  // Restores the previous dial before joining, so no new scripted connection starts while the
  // threads are joined.
  ~ScriptedMux() {
    usbmux::SetDial(previous_);
    Join();
  }
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  size_t Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  const std::string& Request(size_t i) const { return requests_[i]; }

 private:
  std::mutex mu_;
  std::vector<std::string> answers_;
  std::vector<std::string> requests_;
  size_t dials_ = 0;
  std::vector<std::thread> threads_;
  usbmux::DialFunc previous_;
};

const std::string kListed =
    "<plist version=\"1.0\"><dict><key>DeviceList</key><array><dict><key>DeviceID</key><integer>7</integer>"
    "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string>"
    "<key>SerialNumber</key><string>abc123</string></dict></dict></array></dict></plist>";
const std::string kConnected =
    "<plist version=\"1.0\"><dict><key>MessageType</key><string>Result</string>"
    "<key>Number</key><integer>0</integer></dict></plist>";

// The first scripted dial answers the device listing with device 7, serial abc123, and the second
// accepts the connect; the upper-case host still matches that serial.
TEST(Dial, MultiplexerHostGoesThroughConnect) {
  net::Fd fd;
  {
    ScriptedMux mux({kListed, kConnected});
    auto got = Dial(Background(), "tcp", "ABC123.USBMUX:41820");
    ASSERT_TRUE(got) << got.error().Text();
    fd = std::move(*got);
    // The stream now reaches the device's port: the peer echoes.
    ASSERT_EQ(platform::SendSome(fd.Get(), "ping", 4), 4);
    char buf[4];
    ASSERT_TRUE(readFull(fd.Get(), buf, 4));
    EXPECT_EQ(std::string(buf, 4), "ping");
    // Closing our end ends the peer's echo loop; without it Join would block.
    fd.Reset();
    mux.Join();
    EXPECT_EQ(mux.Dials(), 2u);
    EXPECT_TRUE(mux.Request(0).contains("<string>ListDevices</string>"));
    EXPECT_TRUE(mux.Request(1).contains("<key>DeviceID</key>\n\t<integer>7</integer>"));
    // 23715 is 41820 (0xA35C) with its two bytes swapped, which is how the port appears in the
    // connect request.
    EXPECT_TRUE(mux.Request(1).contains("<key>PortNumber</key>\n\t<integer>23715</integer>"));
  }
}

// Only the listing is scripted, and it names no serial other, so Dial fails without a connect dial
// and hands back ErrNotAttached.
TEST(Dial, MultiplexerFailureComesBackUnchanged) {
  ScriptedMux mux({kListed});
  auto got = Dial(Background(), "tcp", "other.usbmux:41820");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), usbmux::ErrNotAttached));
}

TEST(Dial, OtherHostsNeverTouchTheMultiplexer) {
  // A script with no answers makes any multiplexer dial fail, and the final count of zero dials
  // shows the TCP route was taken.
  ScriptedMux mux({});
  // Nothing listens on this loopback port; the failure is TCP's.
  auto opened = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(opened) << opened.error().Text();
  net::Fd probe(*opened);
  // Binding to port 0 lets the system pick a free port; closing the socket again leaves nothing
  // listening there.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(probe.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  probe.Reset();
  std::string port = std::to_string(ntohs(sa.sin_port));
  // Literal addresses only: a host name would ask the machine's name server.
  for (std::string addr : {"127.0.0.1:" + port, "127.0.0.2:" + port}) {
    SCOPED_TRACE(addr);
    EXPECT_FALSE(Dial(Background(), "tcp", addr));
  }
  EXPECT_EQ(mux.Dials(), 0u);
}

TEST(Dial, RefusesAddressesWithoutPort) {
  // No port at all, an unclosed IPv6 bracket, a multiplexer host without a port, and a non-decimal
  // port.
  for (const char* a : {"192.168.1.20", "[fe80::1", "abc.usbmux", "abc.usbmux:x"}) {
    SCOPED_TRACE(a);
    EXPECT_FALSE(Dial(Background(), "tcp", a));
  }
}

TEST(Dial, TcpOnLoopback) {
  // A listening socket on a free loopback port: Dial reaches it by TCP.
  auto opened = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(opened) << opened.error().Text();
  net::Fd srv(*opened);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A TCP connect completes against the listen queue, so the test needs no accept.
  ASSERT_EQ(::listen(srv.Get(), 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(srv.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  auto fd = Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  ASSERT_TRUE(fd) << fd.error().Text();
  EXPECT_TRUE(fd->Valid());
  srv.Reset();
  // Nothing listens there any more.
  EXPECT_FALSE(Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port))));
}

}  // namespace
}  // namespace qk::discovery
