#include "net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/test_server.h"
#include "platform/sys_error.h"

namespace qk::net {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

const Error ErrWrongCert = NewError("not the certificate we paired with");

// An end that must come at once is checked against this: far below the minute
// the test server holds a stalled answer (or a request sits in curl's poll
// without a wake-up), far above any pause of a loaded machine (sanitizers,
// emulation). The error tells what ended a request; this only tells that it
// did not wait for something else.
constexpr auto kPrompt = 20s;

// Accepts exactly the server's certificate and counts the checks.
struct Pinned {
  std::vector<uint8_t> want;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  VerifyFunc Hook() const {
    return [want = want, calls = calls](std::span<const uint8_t> der) -> Result<void> {
      ++*calls;
      if (!std::equal(der.begin(), der.end(), want.begin(), want.end())) return Fail(ErrWrongCert);
      return {};
    };
  }
};

ClientOptions pinnedTo(const TestServer& s, Pinned* p = nullptr) {
  Pinned local{s.certDer};
  if (p) *p = local;
  ClientOptions o;
  o.verify = local.Hook();
  return o;
}

// The same, for a test of an end that must wake a waiting request: without the
// wake-up the request would sit in curl's poll for a minute, not a second (curl
// names no timer of its own sooner, given limits this long). The end comes a
// little later than curl's first timers of a transfer, which would hide a
// missing wake-up.
ClientOptions pinnedAndWokenOnly(const TestServer& s) {
  ClientOptions o = pinnedTo(s);
  o.pollLimit = 60s;
  o.dialOptions.connectTimeout = 60s;
  o.handshakeTimeout = 60s;
  return o;
}
constexpr auto kEndAfter = 500ms;

std::string readAll(Response& r, size_t chunk = 4096) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = r.Read(Background(), std::span<char>(buf));
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

bool isPattern(std::string_view s, size_t offset = 0) {
  for (size_t i = 0; i < s.size(); i++) {
    if (static_cast<uint8_t>(s[i]) != (offset + i) % 251) return false;
  }
  return true;
}

// Waits for the server's counters to settle (its threads count asynchronously),
// for at most 30 s; the caller checks what it got.
std::map<std::string, long> statsWhen(const TestServer& s,
                                      const std::function<bool(std::map<std::string, long>&)>& ok) {
  auto st = s.Stats();
  for (auto giveUp = Clock::now() + 30s; !ok(st) && Clock::now() < giveUp;) {
    std::this_thread::sleep_for(20ms);
    st = s.Stats();
  }
  return st;
}

TEST(HttpClient, GetReusesTheConnectionAndChecksEveryHandshake) {
  TestServer srv;
  Pinned pin;
  Client c(pinnedTo(srv, &pin));
  for (int i = 0; i < 2; i++) {
    auto r = c.Get(Background(), srv.Url("/hello"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Status(), 200);
    EXPECT_EQ(r->ContentLength(), 6);
    EXPECT_EQ(r->Header().Get("x-TEST-header"), "Yes");
    EXPECT_EQ(r->Header().Get("content-type"), "text/plain");
    EXPECT_FALSE(r->Header().Has("X-Absent"));
    EXPECT_EQ(readAll(*r), "hello\n");
  }
  auto st = srv.Stats();
  EXPECT_EQ(st["connections"], 1);
  EXPECT_EQ(st["handshakes"], 1);
  EXPECT_EQ(st["requests"], 2);
  EXPECT_EQ(*pin.calls, 1);

  // A new connection (no TLS session reuse) is checked again.
  c.CloseIdle();
  auto r = c.Get(Background(), srv.Url("/hello"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(readAll(*r), "hello\n");
  st = srv.Stats();
  EXPECT_EQ(st["connections"], 2);
  EXPECT_EQ(*pin.calls, 2);
}

TEST(HttpClient, StreamsABodyInSmallReads) {
  TestServer srv;
  Client c(pinnedTo(srv));
  for (std::string path : {"/bytes?n=1000003", "/chunked?n=300001"}) {
    auto r = c.Get(Background(), srv.Url(path));
    ASSERT_TRUE(r) << r.error().Text();
    std::string body = readAll(*r, 997);
    EXPECT_EQ(body.size(), path.starts_with("/bytes") ? 1000003u : 300001u) << path;
    EXPECT_TRUE(isPattern(body)) << path;
    // After the end: 0 again.
    uint8_t b[8];
    auto n = r->Read(Background(), std::span<uint8_t>(b));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
  EXPECT_EQ(srv.Stats()["connections"], 1);
}

TEST(HttpClient, LargeReadsAndReadUpTo) {
  TestServer srv;
  Client c(pinnedTo(srv));
  auto r = c.Get(Background(), srv.Url("/bytes?n=5000000"));
  ASSERT_TRUE(r) << r.error().Text();
  std::string body = readAll(*r, 1 << 20);
  EXPECT_EQ(body.size(), 5000000u);
  EXPECT_TRUE(isPattern(body));

  auto r2 = c.Get(Background(), srv.Url("/bytes?n=100000"));
  ASSERT_TRUE(r2);
  auto head = r2->ReadUpTo(Background(), 1000);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 1000u);
  auto rest = r2->ReadUpTo(Background(), 1 << 20);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 99000u);
  EXPECT_TRUE(isPattern(*rest, 1000));
}

TEST(HttpClient, CancelInTheMiddleOfABodyEndsTheReadAtOnce) {
  TestServer srv;
  Client c(pinnedAndWokenOnly(srv));
  auto [ctx, cancel] = WithCancel(Background());
  auto r = c.Get(ctx, srv.Url("/stall?n=10000000&first=65536"));
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<uint8_t> buf(16384);
  size_t got = 0;
  while (got < 65536) {
    auto n = r->Read(Background(), std::span<uint8_t>(buf));
    ASSERT_TRUE(n) << n.error().Text();
    got += *n;
  }
  Clock::time_point cancelledAt;
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(kEndAfter);
    cancelledAt = Clock::now();
    cancel();
  });
  auto n = r->Read(Background(), std::span<uint8_t>(buf));
  auto ended = Clock::now();
  t.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrCanceled)) << n.error().Text();
  EXPECT_LT(ended - cancelledAt, kPrompt);  // not when the server's stall ends
  // The transfer is gone; later reads give the same error.
  auto again = r->Read(Background(), std::span<uint8_t>(buf));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrCanceled));
}

TEST(HttpClient, PerReadDeadlineLeavesTheTransferToTheCaller) {
  TestServer srv;
  Client c(pinnedAndWokenOnly(srv));
  auto r = c.Get(Background(), srv.Url("/stall?n=10000000&first=1000"));
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<uint8_t> buf(4096);
  auto n = r->Read(Background(), std::span<uint8_t>(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1000u);
  auto [rctx, unused] = WithTimeout(Background(), kEndAfter);
  auto start = Clock::now();
  auto stalled = r->Read(rctx, std::span<uint8_t>(buf));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(Is(stalled.error(), ErrDeadlineExceeded)) << stalled.error().Text();
  EXPECT_LT(Clock::now() - start, kPrompt);
  start = Clock::now();
  r->Close();  // drops the stalled rest rather than waiting for it
  EXPECT_LT(Clock::now() - start, kPrompt);
  auto closed = r->Read(Background(), std::span<uint8_t>(buf));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrClosed));
}

TEST(HttpClient, DeadlineWhileWaitingForHeaders) {
  TestServer srv;
  Client c(pinnedAndWokenOnly(srv));
  auto [ctx, unused] = WithTimeout(Background(), kEndAfter);
  auto start = Clock::now();
  auto r = c.Get(ctx, srv.Url("/slow-headers?ms=60000"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_LT(Clock::now() - start, kPrompt);  // not when the headers come
  // The client still works.
  auto ok = c.Get(Background(), srv.Url("/hello"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(readAll(*ok), "hello\n");
}

TEST(HttpClient, AtMostFourConnectionsUnderEightRequests) {
  TestServer srv;
  Client c(pinnedTo(srv));
  std::atomic<int> ok{0}, made{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      ++made;
      auto r = c.Get(Background(), srv.Url("/gate"));
      if (r && r->Status() == 200 && readAll(*r) == "opened\n") ++ok;
    });
  }
  // Four requests are held at the gate while the other four are made; a
  // client without the limit gets time to open more connections.
  statsWhen(srv, [](auto& s) { return s["gated"] >= 4; });
  while (made < 8) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  auto held = srv.Stats();
  EXPECT_EQ(held["gated"], 4);
  EXPECT_EQ(held["connections"], 4);
  // The four waiting ones go on over the connections that come free.
  srv.OpenGate();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 8);
  auto st = srv.Stats();
  EXPECT_EQ(st["gated"], 8);
  EXPECT_EQ(st["max_concurrent"], 4);
  EXPECT_LE(st["connections"], 4);
  EXPECT_EQ(st["requests"], 8);
}

TEST(HttpClient, AFifthRequestWaitsAndItsContextCanEndTheWait) {
  TestServer srv;
  ClientOptions o = pinnedTo(srv);
  Client c(o);
  std::vector<Response> open;
  for (int i = 0; i < 4; i++) {
    auto r = c.Get(Background(), srv.Url("/stall?n=1000000&first=10"));
    ASSERT_TRUE(r) << r.error().Text();
    open.push_back(std::move(*r));
  }
  auto [ctx, unused] = WithTimeout(Background(), 150ms);
  auto r = c.Get(ctx, srv.Url("/hello"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_EQ(srv.Stats()["connections"], 4);
  // Closing one frees its place.
  open[0].Close();
  auto r2 = c.Get(Background(), srv.Url("/hello"));
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(readAll(*r2), "hello\n");
}

TEST(HttpClient, RefusedCertificateNeverSeesARequest) {
  TestServer srv;
  ClientOptions o;
  std::atomic<int> calls{0};
  o.verify = [&](std::span<const uint8_t> der) -> Result<void> {
    ++calls;
    EXPECT_FALSE(der.empty());
    return Fail(Errorf("{} (saw abc…)", Wrap(ErrWrongCert)));
  };
  Client c(o);
  Request req;
  req.url = srv.Url("/echo");
  req.headers = {{"Authorization", "Bearer secret"}};
  auto r = c.Do(Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrWrongCert)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("(saw abc…)"), std::string::npos) << r.error().Text();
  EXPECT_EQ(calls, 1);
  auto st = statsWhen(srv, [](auto& s) { return s["tls_failures"] >= 1; });
  EXPECT_EQ(st["connections"], 1);
  EXPECT_EQ(st["tls_failures"], 1);
  EXPECT_EQ(st["handshakes"], 0);
  EXPECT_EQ(st["requests"], 0);
}

TEST(HttpClient, HttpsWithoutAVerifyHookIsRefused) {
  TestServer srv;
  Client c;
  auto r = c.Get(Background(), srv.Url("/hello"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoVerifier)) << r.error().Text();
  EXPECT_EQ(srv.Stats()["connections"], 0);
}

TEST(HttpClient, ObserveOnlyRecordsTheCertificateWhateverTheAnswer) {
  TestServer srv;
  std::mutex mu;
  std::vector<uint8_t> seen;
  ClientOptions o;
  o.verify = ObserveOnly([&](std::span<const uint8_t> der) {
    std::lock_guard lock(mu);
    seen.assign(der.begin(), der.end());
  });
  Client c(o);
  auto r = c.Get(Background(), srv.Url("/missing"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status(), 404);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, srv.certDer);
}

TEST(HttpClient, CustomDialFunctionReachesHostsCurlCannotResolve) {
  TestServer srv;
  ClientOptions o = pinnedTo(srv);
  std::mutex mu;
  std::vector<std::string> dialled;
  o.dial = [&](const Context& ctx, std::string_view network, std::string_view address) -> Result<Fd> {
    {
      std::lock_guard lock(mu);
      dialled.push_back(fmt::format("{} {}", network, address));
    }
    return DialTCP(ctx, "127.0.0.1", static_cast<uint16_t>(srv.port));
  };
  Client c(o);
  std::string url = fmt::format("https://phone-1234.invalid:{}/hello", srv.port);
  for (int i = 0; i < 2; i++) {
    auto r = c.Get(Background(), url);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(readAll(*r), "hello\n");
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(dialled.size(), 1u);  // reused
  EXPECT_EQ(dialled[0], fmt::format("tcp phone-1234.invalid:{}", srv.port));
  EXPECT_EQ(srv.Stats()["connections"], 1);
}

// Copies bytes from one socket to another until either ends.
void forward(int from, int to) {
  char buf[16384];
  for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) {
    if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::shutdown(to, SHUT_WR);
}

TEST(HttpClient, ADialMayGiveAUnixSocket) {
  // The dial gives one end of a Unix socket pair whose other end is
  // forwarded to the TLS server, as a local multiplexer would.
  TestServer srv;
  ClientOptions o = pinnedTo(srv);
  std::mutex mu;
  std::vector<std::thread> forwarders;
  std::vector<Fd> keep;
  o.dial = [&](const Context& ctx, std::string_view, std::string_view) -> Result<Fd> {
    Fd server = QK_TRY(DialTCP(ctx, "127.0.0.1", static_cast<uint16_t>(srv.port)));
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(NewError("socketpair"));
    std::lock_guard lock(mu);
    int a = sv[1], b = server.Get();
    keep.emplace_back(sv[1]);
    keep.push_back(std::move(server));
    forwarders.emplace_back(forward, a, b);
    forwarders.emplace_back(forward, b, a);
    return Fd(sv[0]);
  };
  {
    Client c(o);
    for (int i = 0; i < 2; i++) {
      auto r = c.Get(Background(), fmt::format("https://phone.usbmux:{}/hello", srv.port));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(readAll(*r), "hello\n");
    }
    auto big = c.Get(Background(), fmt::format("https://phone.usbmux:{}/bytes?n=3000000", srv.port));
    ASSERT_TRUE(big) << big.error().Text();
    std::string body = readAll(*big, 1 << 16);
    EXPECT_EQ(body.size(), 3000000u);
    EXPECT_TRUE(isPattern(body));
  }
  // The client is gone: its connection closes, and with it the forwarding.
  for (auto& f : keep) ::shutdown(f.Get(), SHUT_RDWR);
  for (auto& t : forwarders) t.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(forwarders.size(), 2u);  // one connection, reused
}

TEST(HttpClient, DialErrorsComeBackWrapped) {
  ClientOptions o;
  const Error errNoMux = NewError("usb multiplexer gone");
  o.dial = [&](const Context&, std::string_view, std::string_view) -> Result<Fd> { return Fail(errNoMux); };
  o.verify = ObserveOnly(nullptr);
  Client c(o);
  auto r = c.Get(Background(), "https://[fe80::1]:8443/v1/info");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errNoMux)) << r.error().Text();
}

TEST(HttpClient, ContextEndsASlowDial) {
  ClientOptions o;
  o.dial = [](const Context& ctx, std::string_view, std::string_view) -> Result<Fd> {
    // A multiplexer that does not answer for a minute.
    if (!ctx.WaitFor(60s)) return Fail(NewError("the dial was left to run"));
    return Fail(*ctx.Err());
  };
  Client c(o);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = c.Get(ctx, "http://phone.invalid:1/");
  auto took = Clock::now() - start;
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
  EXPECT_LT(took, kPrompt);
}

TEST(HttpClient, HandshakeLimit) {
  // A listener that never accepts: the kernel completes TCP, nobody speaks TLS.
  Fd l(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.Get(), 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(l.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  ClientOptions o;
  o.verify = ObserveOnly(nullptr);
  o.handshakeTimeout = 200ms;
  Client c(o);
  auto start = Clock::now();
  auto r = c.Get(Background(), fmt::format("https://127.0.0.1:{}/", ntohs(a.sin_port)));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrHandshakeTimeout)) << r.error().Text();
  EXPECT_GE(took, o.handshakeTimeout);
  EXPECT_LT(took, ClientOptions{}.handshakeTimeout - 5s);  // the limit set, not the default
}

TEST(HttpClient, ConnectRefused) {
  int port;
  {
    // A port that nobody listens on.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);
  }
  Client c;
  auto start = Clock::now();
  auto r = c.Get(Background(), fmt::format("http://127.0.0.1:{}/", port));
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, ClientOptions{}.dialOptions.connectTimeout / 2);  // not waited out
  const auto* sys = As<platform::SysError>(r.error());
  ASSERT_NE(sys, nullptr) << r.error().Text();
  EXPECT_EQ(sys->code, ECONNREFUSED) << r.error().Text();
}

TEST(HttpClient, PostSendsTheBodyAndNoAcceptEncoding) {
  TestServer srv;
  Client c(pinnedTo(srv));
  Request req;
  req.method = "POST";
  req.url = srv.Url("/echo?x=1");
  req.headers = {{"Content-Type", "application/json; charset=utf-8"},
                 {"Authorization", "Bearer t0k"},
                 {"Accept-Encoding", "gzip"}};
  req.body = std::string(3 << 20, 'x');  // large enough that curl would ask for 100-continue
  auto r = c.Do(Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status(), 200);
  auto body = r->ReadUpTo(Background(), 8 << 20);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("\"method\": \"POST\""), std::string::npos);
  EXPECT_NE(body->find("\"path\": \"/echo?x=1\""), std::string::npos);
  EXPECT_NE(body->find("[\"Authorization\", \"Bearer t0k\"]"), std::string::npos);
  EXPECT_NE(body->find("application/json; charset=utf-8"), std::string::npos);
  EXPECT_EQ(body->find("Accept-Encoding"), std::string::npos);
  EXPECT_EQ(body->find("Expect"), std::string::npos);
  EXPECT_NE(body->find(std::string(3 << 20, 'x')), std::string::npos);

  req.method = "DELETE";
  req.body.clear();
  auto d = c.Do(Background(), req);
  ASSERT_TRUE(d);
  auto dbody = d->ReadUpTo(Background(), 1 << 20);
  ASSERT_TRUE(dbody);
  EXPECT_NE(dbody->find("\"method\": \"DELETE\""), std::string::npos);
  EXPECT_EQ(srv.Stats()["connections"], 1);
}

TEST(HttpClient, CloseDropsATransferAtOnceAndTheClientGoesOn) {
  TestServer srv;
  Client c(pinnedTo(srv));
  // Megabytes on their way, then a stall: a Close that drained the body
  // would wait for the stall to end.
  auto r = c.Get(Background(), srv.Url("/stall?n=500000000&first=4000000"));
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<uint8_t> buf(65536);
  ASSERT_TRUE(r->Read(Background(), std::span<uint8_t>(buf)));
  auto start = Clock::now();
  r->Close();
  r->Close();
  EXPECT_LT(Clock::now() - start, kPrompt);
  auto ok = c.Get(Background(), srv.Url("/hello"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(readAll(*ok), "hello\n");
  EXPECT_EQ(srv.Stats()["connections"], 2);  // the dropped one was not reused
}

TEST(HttpClient, IdleConnectionsAreClosed) {
  TestServer srv;
  ClientOptions o = pinnedTo(srv);
  o.idleTimeout = 5s;  // long enough that the connection is surely still open when first asked
  Client c(o);
  auto r = c.Get(Background(), srv.Url("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(*r), "hello\n");
  EXPECT_EQ(srv.Stats()["active"], 1);
  auto st = statsWhen(srv, [](auto& s) { return s["active"] == 0; });
  EXPECT_EQ(st["active"], 0);
}

TEST(HttpClient, CanceledBeforeStart) {
  TestServer srv;
  Client c(pinnedTo(srv));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto r = c.Get(ctx, srv.Url("/hello"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(Headers, CaseInsensitive) {
  Headers h;
  h.Add("Content-Range", "bytes 0-1/2");
  h.Add("ETag", "\"x\"");
  h.Add("Set-Cookie", "a");
  h.Add("set-cookie", "b");
  EXPECT_EQ(h.Get("content-range"), "bytes 0-1/2");
  EXPECT_EQ(h.Get("ETAG"), "\"x\"");
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string_view>{"a", "b"}));
}

}  // namespace
}  // namespace qk::net
