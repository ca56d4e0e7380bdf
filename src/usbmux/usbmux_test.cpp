// List and Connect against a scripted peer in the test process, one scripted
// answer per connection.
#include "usbmux/usbmux.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/socket_api.h"
#include "platform/sys_error.h"
#include "support/stream_pair.h"
#include "usbmux/internal/packet.h"
#include "usbmux/internal/requests.h"
#include "usbmux/test_dial.h"

namespace qk::usbmux {
namespace {

using namespace std::chrono_literals;
using testing::UseDial;

// The scripted answers are only this root element around a body, with no XML header.
std::string plist(std::string_view body) { return "<plist version=\"1.0\">" + std::string(body) + "</plist>"; }

// An empty type leaves out the ConnectionType key, building an entry that List must drop.
std::string deviceEntry(std::string_view id, std::string_view serial, std::string_view type = "USB") {
  std::string props;
  if (!type.empty()) props += fmt::format("<key>ConnectionType</key><string>{}</string>", type);
  props += fmt::format("<key>SerialNumber</key><string>{}</string>", serial);
  return fmt::format(
      "<dict><key>DeviceID</key>{}<key>MessageType</key><string>Attached</string>"
      "<key>Properties</key><dict>{}</dict></dict>",
      id, props);
}

// Empty entries give an empty DeviceList, which List reports as an empty list rather than an
// error.
std::string devices(std::string_view entries) {
  return plist("<dict><key>DeviceList</key><array>" + std::string(entries) + "</array></dict>");
}

// The number is passed as raw plist markup, so a test can give a non-integer value or nothing at
// all.
std::string resultAnswer(std::string_view number) {
  return plist(fmt::format("<dict><key>MessageType</key><string>Result</string><key>Number</key>{}</dict>", number));
}

// What the peer does on one connection: read one request, answer it with
// `answer` under `tag`; then echo the byte stream when `echo` is set, or just
// wait for the client to close.
struct Script {
  std::string answer;
  uint32_t tag = 0;  // 0: the request's own tag
  bool echo = false;
};

// A scripted multiplexer inside the test. Each dial makes a connected socket pair and a thread
// that serves the next Script on the far end, so the n-th connection gets the n-th answer.
class FakeMux {
 public:
  explicit FakeMux(std::vector<Script> scripts) : scripts_(std::move(scripts)) {}
  // Joins every peer thread. Each ends only when the client closes its end, so the client's
  // sockets must be closed before the FakeMux is destroyed.
  ~FakeMux() {
    for (auto& t : threads_) t.join();
  }

  DialFunc Dial() {
    return [this](const Context&) -> Result<net::Fd> {
      std::lock_guard lock(mu_);
      // Dials beyond the script count fail, so an unexpected extra connection shows up as an
      // error.
      if (dials_ >= scripts_.size()) return Fail(NewError("no more scripted connections"));
      auto [ours, theirs] = qk::testing::StreamPair();
      if (!ours) return Fail(NewError("no socket pair"));
      // dials_ advances under the lock, so concurrent dials each take a distinct script.
      threads_.emplace_back(&FakeMux::serve, this, std::move(theirs), scripts_[dials_++]);
      return std::move(ours);
    };
  }

  size_t Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  // The requests seen, in order, as tag and payload.
  std::vector<Packet> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Connections the client closed (the peer read the end of the stream).
  int Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Waits for the peers to finish (each ends when the client closes).
  void Join() {
    // Clearing the threads makes the destructor's join loop empty for those already joined here.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void serve(net::Fd fd, Script script) {
    // Each peer gets 30 seconds to read the request and write the answer; the loop after that has
    // no limit and ends on close or error.
    auto [ctx, stop] = WithTimeout(Background(), 30s);
    auto req = ReadPacket(ctx, fd.Get());
    // A request that fails to read is not recorded, and the peer returns without counting a close.
    if (!req) return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
    }
    // A zero tag echoes the request's own tag; a non-zero one lets a test answer under a different
    // tag.
    if (!WritePacket(ctx, fd.Get(), script.tag ? script.tag : req->tag, script.answer)) return;
    char buf[4096];
    for (;;) {
      auto n = platform::RecvSome(fd.Get(), buf, sizeof buf);
      // RecvSome gives 0 when the client closes and a negative value on error; both end the loop
      // and count as a close.
      if (n <= 0) break;
      if (script.echo && platform::SendSome(fd.Get(), buf, static_cast<size_t>(n)) != n) break;
    }
    std::lock_guard lock(mu_);
    ++closed_;
  }

  std::mutex mu_;
  std::vector<Script> scripts_;
  size_t dials_ = 0;
  std::vector<Packet> requests_;
  int closed_ = 0;
  std::vector<std::thread> threads_;
};

TEST(List, KeepsOnlyUsableUSBDevicesInOrder) {
  // Only the first and last entries are complete USB devices; each entry in between breaks one
  // rule List applies. The id -3 still counts because it is an integer.
  std::string entries = deviceEntry("<integer>5</integer>", "first") +
                        deviceEntry("<integer>6</integer>", "net", "Network") +  // over the network
                        deviceEntry("<integer>7</integer>", "untyped", "") +     // no connection type
                        deviceEntry("<integer>8</integer>", "") +                // empty serial
                        deviceEntry("<string>9</string>", "textid") +            // id not an integer
                        deviceEntry("<integer>10</integer>", "usb", "usb") +     // exact text only
                        "<string>not a dict</string>" +
                        "<dict><key>DeviceID</key><integer>11</integer><key>Properties</key><array/></dict>" +
                        "<dict><key>DeviceID</key><integer>12</integer><key>SerialNumber</key><string>top</string>"
                        "<key>ConnectionType</key><string>USB</string></dict>" +  // not inside Properties
                        deviceEntry("<integer>-3</integer>", "Second");
  FakeMux mux({{devices(entries)}});
  UseDial use(mux.Dial());
  auto got = List(Background());
  ASSERT_TRUE(got) << got.error().Text();
  // The order follows the service's list: 5, then -3.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, 5);
  EXPECT_EQ((*got)[0].serial, "first");
  EXPECT_EQ((*got)[1].id, -3);
  EXPECT_EQ((*got)[1].serial, "Second");

  mux.Join();
  // Closed reaching 1 after Join shows List closed its connection; otherwise the peer would stay
  // blocked in recv and Join would hang.
  EXPECT_EQ(mux.Closed(), 1);  // List closed its connection
  auto reqs = mux.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].tag, 1u);
  // Skips the leading 164 bytes and compares the rest: the body must hold exactly the four fields
  // of newRequest.
  EXPECT_EQ(reqs[0].payload.substr(164),
            "<dict>\n"
            "\t<key>ClientVersionString</key>\n\t<string>quaylark</string>\n"
            "\t<key>MessageType</key>\n\t<string>ListDevices</string>\n"
            "\t<key>ProgName</key>\n\t<string>quaylark</string>\n"
            "\t<key>kLibUSBMuxVersion</key>\n\t<integer>3</integer>\n"
            "</dict>\n</plist>\n");
}

TEST(List, Answers) {
  struct Case {
    std::string name;
    Script script;
    std::string want;  // empty: an empty list
  };
  // An empty want means success with no devices. The other cases expect exact error text, some of
  // it produced by Exchange and the plist parser.
  const Case cases[] = {
      {"empty list", {devices("")}, ""},
      {"self-closing list", {plist("<dict><key>DeviceList</key><array/></dict>")}, ""},
      {"no DeviceList", {plist("<dict><key>Other</key><array/></dict>")}, "usbmux: no DeviceList in the answer"},
      {"DeviceList not a list",
       {plist("<dict><key>DeviceList</key><dict/></dict>")},
       "usbmux: no DeviceList in the answer"},
      {"not a dictionary", {plist("<array/>")}, "usbmux: the answer is not a dictionary"},
      {"another tag", {devices(""), 2}, "usbmux: answer to tag 2, expected 1"},
      {"broken plist",
       {plist("<dict><key>DeviceList</key><array><bogus/></array></dict>")},
       "usbmux: unknown plist element <bogus>"},
  };
  // Each case gets its own FakeMux and UseDial inside the loop, so the dialler is restored and the
  // threads are joined case by case.
  for (const auto& c : cases) {
    FakeMux mux({c.script});
    UseDial use(mux.Dial());
    auto got = List(Background());
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_TRUE(got->empty()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
    mux.Join();
    // Every failure path still closes the connection, including a wrong tag and a parse error.
    EXPECT_EQ(mux.Closed(), 1) << c.name;
  }
}

TEST(List, DialFailureIsReturnedUnchanged) {
  const Error refused = NewError("no multiplexer here");
  // The dialler's error must come back as the same Error, unwrapped, from List and also from
  // Connect through its own listing.
  UseDial use([&](const Context&) -> Result<net::Fd> { return Fail(refused); });
  auto got = List(Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(refused));
  auto conn = Connect(Background(), "abc", 1);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().SameAs(refused));
}

TEST(Connect, FindsTheSerialIgnoringCaseAndHandsOverTheStream) {
  // The first connection answers the listing (ids 4 and 17); the second answers result 0 and then
  // echoes whatever it receives.
  FakeMux mux({{devices(deviceEntry("<integer>4</integer>", "other") + deviceEntry("<integer>17</integer>", "abc"))},
               {resultAnswer("<integer>0</integer>"), 0, true}});
  UseDial use(mux.Dial());
  // A short deadline: the exchanges must leave nothing of it on the socket.
  auto [ctx, stop] = WithTimeout(Background(), 2s);
  // "ABC" must match "abc" ignoring case, which selects device 17.
  auto conn = Connect(ctx, "ABC", 41820);
  ASSERT_TRUE(conn) << conn.error().Text();

  auto reqs = mux.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].tag, 2u);
  // The Connect request carries DeviceID 17 and PortNumber 23715, which is 41820 with its two
  // bytes swapped.
  EXPECT_EQ(reqs[1].payload.substr(164),
            "<dict>\n"
            "\t<key>ClientVersionString</key>\n\t<string>quaylark</string>\n"
            "\t<key>DeviceID</key>\n\t<integer>17</integer>\n"
            "\t<key>MessageType</key>\n\t<string>Connect</string>\n"
            "\t<key>PortNumber</key>\n\t<integer>23715</integer>\n"
            "\t<key>ProgName</key>\n\t<string>quaylark</string>\n"
            "\t<key>kLibUSBMuxVersion</key>\n\t<integer>3</integer>\n"
            "</dict>\n</plist>\n");

  // Blocking, with no receive or send limit: a long transfer is never cut off.
  platform::SocketHandle fd = conn->Get();
#ifdef _WIN32  // Windows cannot tell the blocking mode; only the limits
  // The limit is preset to a non-zero value, so reading back 0 proves getsockopt reported no
  // timeout.
  for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    DWORD limit = 1;
    socklen_t len = sizeof limit;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, opt, reinterpret_cast<char*>(&limit), &len), 0);
    EXPECT_EQ(limit, 0u);
  }
#else
  // A clear O_NONBLOCK flag means the socket is blocking.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    // tv starts at {1, 1} for the same reason: only a real read-back of zero passes.
    timeval tv{1, 1};
    socklen_t len = sizeof tv;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, opt, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
  }
#endif
  // Raw bytes from here on, in both directions (the peer echoes), also once
  // the context that Connect ran under has ended.
  stop();
  ASSERT_EQ(platform::SendSome(fd, "ping", 4), 4);
  char buf[4];
  size_t got = 0;
  // RecvSome may return fewer bytes than asked for, so the loop reads until all four arrive.
  while (got < 4) {
    auto n = platform::RecvSome(fd, buf + got, 4 - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(buf, 4), "ping");
  // Closing the client end lets the echo peer see end of stream, so Join can finish and Closed
  // counts both connections.
  conn->Reset();
  mux.Join();
  EXPECT_EQ(mux.Closed(), 2);
}

TEST(Connect, LastMatchingDeviceAndLow16BitsOfThePort) {
  // Both serials differ from "dup" only in case, so both match; Connect must pick the second one,
  // id 2.
  FakeMux mux({{devices(deviceEntry("<integer>1</integer>", "Dup") + deviceEntry("<integer>2</integer>", "dUP"))},
               {resultAnswer("<integer>0</integer>")}});
  UseDial use(mux.Dial());
  // 0x10000 + 0x0102 checks that bits above 16 are dropped: the low 16 bits, 0x0102, swap to
  // 0x0201 = 513.
  auto conn = Connect(Background(), "dup", 0x10000 + 0x0102);
  ASSERT_TRUE(conn) << conn.error().Text();
  conn->Reset();
  mux.Join();
  auto reqs = mux.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].payload.find("<key>DeviceID</key>\n\t<integer>2</integer>"), std::string::npos);
  EXPECT_NE(reqs[1].payload.find("<key>PortNumber</key>\n\t<integer>513</integer>"), std::string::npos);  // 0x0201
}

TEST(Connect, NotAttached) {
  FakeMux mux(
      {{devices(deviceEntry("<integer>1</integer>", "abc") + deviceEntry("<integer>2</integer>", "xyz", "Network"))}});
  UseDial use(mux.Dial());
  // Listed, but reached over the network.
  auto conn = Connect(Background(), "XYZ", 41820);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrNotAttached)) << conn.error().Text();
  EXPECT_EQ(conn.error().Text(), "that iPhone is not attached by cable");
  EXPECT_EQ(mux.Dials(), 1u);  // no Connect request was made
}

TEST(Connect, Refusals) {
  struct Case {
    std::string answer;
    std::string want;
    int64_t number;  // the ResultError's, 0 when none
  };
  // Only a non-zero integer Number yields a ResultError. A string Number, a missing Number, the
  // wrong MessageType or a non-dict answer each give a plain error, marked 0 in the table.
  const Case cases[] = {
      {resultAnswer("<integer>2</integer>"), "usbmux: the iPhone went away", 2},
      {resultAnswer("<integer>3</integer>"), "usbmux: nothing listens on that port on the iPhone (is Quaylark open?)",
       3},
      {resultAnswer("<integer>1</integer>"), "usbmux: refused with result 1", 1},
      {resultAnswer("<integer>-5</integer>"), "usbmux: refused with result -5", -5},
      {resultAnswer("<string>0</string>"), "usbmux: Connect answered without a Result", 0},
      {resultAnswer(""), "usbmux: Connect answered without a Result", 0},
      {plist("<dict><key>MessageType</key><string>Attached</string><key>Number</key><integer>0</integer></dict>"),
       "usbmux: Connect answered without a Result", 0},
      {plist("<dict><key>Number</key><integer>0</integer></dict>"), "usbmux: Connect answered without a Result", 0},
      {plist("<string>Result</string>"), "usbmux: the answer is not a dictionary", 0},
  };
  for (const auto& c : cases) {
    // Each case lists device 3 as "abc" on the first connection and sends the case's answer on the
    // second.
    FakeMux mux({{devices(deviceEntry("<integer>3</integer>", "abc"))}, {c.answer}});
    UseDial use(mux.Dial());
    auto conn = Connect(Background(), "abc", 41820);
    ASSERT_FALSE(conn) << c.want;
    EXPECT_EQ(conn.error().Text(), c.want);
    const auto* refused = As<ResultError>(conn.error());
    if (c.number != 0) {
      ASSERT_NE(refused, nullptr) << c.want;
      EXPECT_EQ(refused->number, c.number);
    } else {
      EXPECT_EQ(refused, nullptr) << c.want;
    }
    mux.Join();
    EXPECT_EQ(mux.Closed(), 2) << c.want;  // both connections closed
  }
}

TEST(Connect, AnswerWithAnotherTag) {
  // The second answer comes under tag 1 while Connect sent tag 2, so Exchange rejects it, and the
  // connection is still closed.
  FakeMux mux({{devices(deviceEntry("<integer>3</integer>", "abc"))}, {resultAnswer("<integer>0</integer>"), 1}});
  UseDial use(mux.Dial());
  auto conn = Connect(Background(), "abc", 41820);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "usbmux: answer to tag 1, expected 2");
  mux.Join();
  EXPECT_EQ(mux.Closed(), 2);
}

TEST(SwappedPort, BytesSwapped) {
  // 41820 = 0xA35C swaps to 0x5CA3 = 23715; 0x12345 keeps 0x2345 and gives 0x4523; -1 truncates to
  // 0xFFFF.
  EXPECT_EQ(SwappedPort(41820), 23715);
  EXPECT_EQ(SwappedPort(0x0102), 0x0201);
  EXPECT_EQ(SwappedPort(0x12345), 0x4523);
  EXPECT_EQ(SwappedPort(-1), 0xFFFF);
}

TEST(SerialOf, Hosts) {
  struct Case {
    std::string host, serial;
    bool usbmux;
  };
  // The bare suffix, in any case, is not a serial. "a..usbmux" keeps "a." because only the suffix
  // is cut. The suffix must end the host, so "abc.usbmux.lan" does not count.
  const Case cases[] = {
      {"ABC123.usbmux", "abc123", true},
      {"Phone.USBMUX", "phone", true},
      {"00008030-001A2B3C4D5E802E.usbmux", "00008030-001a2b3c4d5e802e", true},
      {".usbmux", ".usbmux", false},
      {".USBMUX", ".usbmux", false},
      {"usbmux", "usbmux", false},
      {"192.168.1.5", "192.168.1.5", false},
      {"Phone.local", "phone.local", false},
      {"abc.usbmux.lan", "abc.usbmux.lan", false},
      {"a..usbmux", "a.", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto [serial, ok] = SerialOf(c.host);
    EXPECT_EQ(serial, c.serial) << c.host;
    EXPECT_EQ(ok, c.usbmux) << c.host;
  }
}

// ---- The default dial --------------------------------------------------------

struct TempDir {
  std::string path;
  TempDir() {
    // Uses a random hex name under the temp directory; if creation fails, path stays empty, which
    // the tests assert against.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("usbmux-test-{:016x}", std::random_device{}());
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) path = dir.string();
  }
  ~TempDir() {
    // Removes the directory only when the constructor created it.
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

net::Fd listenUnix(const std::string& path) {
  // Binds and listens on a Unix socket at path, returning an empty Fd on any failure so the caller
  // can check it.
  auto opened = platform::OpenSocket(AF_UNIX, SOCK_STREAM, 0);
  if (!opened) return {};
  net::Fd s(*opened);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.Get(), 4) != 0) return {};
  return s;
}

TEST(DefaultDial, UnixSocketFirstThenTCP) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // A listening TCP socket on a free loopback port; a port of 0 or less means it could not be
  // opened.
  auto [tcp, port] = qk::testing::ListenLoopback();
  ASSERT_GT(port, 0);
  DialOptions opts;
  opts.socketPath = dir.path + "/usbmuxd";
  opts.tcpAddress = fmt::format("127.0.0.1:{}", port);

  // No socket file yet: TCP.
  auto viaTcp = DefaultDial(Background(), opts);
  ASSERT_TRUE(viaTcp) << viaTcp.error().Text();
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(viaTcp->Get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(peer.ss_family, AF_INET);

  // With the socket: the socket.
  net::Fd local = listenUnix(opts.socketPath);
#ifdef _WIN32
  if (!local) GTEST_SKIP() << "no Unix sockets here (Wine 8 has none for Windows programs)";
#endif
  ASSERT_TRUE(local);
  // Now the Unix dial succeeds and TCP is never tried, although both are reachable.
  auto viaUnix = DefaultDial(Background(), opts);
  ASSERT_TRUE(viaUnix) << viaUnix.error().Text();
  len = sizeof peer;
  ASSERT_EQ(::getpeername(viaUnix->Get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(peer.ss_family, AF_UNIX);
}

TEST(DefaultDial, NoServiceTellsBothCauses) {
  TempDir dir;
  int port;
  {
    // The listener closes at the end of this block, leaving a port that was free a moment ago with
    // nothing listening on it.
    auto [closed, p] = qk::testing::ListenLoopback();
    port = p;
  }
  DialOptions opts;
  opts.socketPath = dir.path + "/usbmuxd";
  opts.tcpAddress = fmt::format("127.0.0.1:{}", port);
  auto got = DefaultDial(Background(), opts);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoService));
  const std::string& text = got.error().Text();
  // The message starts with ErrNoService's text, then gives the Unix cause and, after "; ", the
  // TCP cause, in the order DefaultDial tries them.
  EXPECT_EQ(text.find("Apple Mobile Device Service is not running: dial unix " + opts.socketPath), 0u) << text;
  EXPECT_NE(text.find("; dial tcp 127.0.0.1:" + std::to_string(port)), std::string::npos) << text;

  // A caller that gave up is not told the service is missing.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // With the context already cancelled, the first attempt's cancellation is handed back without
  // the ErrNoService wrapping.
  auto canceled = DefaultDial(ctx, opts);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled)) << canceled.error().Text();
  EXPECT_FALSE(Is(canceled.error(), ErrNoService));
}

#ifdef _WIN32
TEST(DefaultDial, OnWindowsTheServiceIsTheLoopbackAddressAlone) {
  // The Windows defaults leave the socket path empty, so DefaultDial tries only the TCP address.
  DialOptions opts;
  EXPECT_EQ(opts.socketPath, "");
  EXPECT_EQ(opts.tcpAddress, "127.0.0.1:27015");
  EXPECT_EQ(opts.connectTimeout, 3s);
}
#endif

}  // namespace
}  // namespace qk::usbmux
