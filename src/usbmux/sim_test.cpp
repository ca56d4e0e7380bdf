// A pinned HTTPS session with the phone simulator through the fake
// multiplexer (tools/phone-sim/fake_usbmux.py), on a Unix socket and on a
// loopback TCP port: the stream Connect hands over is used by the HTTP client
// exactly like a TCP connection.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "net/http_client.h"
#include "pairing/tls.h"
#include "phone/pair.h"
#include "support/child_process.h"
#include "support/phone_sim.h"
#include "support/sandbox.h"
#include "usbmux/test_dial.h"
#include "usbmux/usbmux.h"

namespace qk::usbmux {
namespace {

using namespace std::chrono_literals;
using testing::UseDial;
namespace fs = std::filesystem;

// The serial the fake multiplexer is told to report. List's answer is compared to it exactly,
// while the fixture's host name carries it in lower case, the form SerialOf produces.
constexpr std::string_view kSerial = "00008030-001A2B3C4D5E802E";

// fake_usbmux.py as a child process, stopped by the destructor.
class FakeMuxProcess {
 public:
  // listen: "unix:PATH" or "tcp:127.0.0.1:0"; phone: where the app port leads.
  static Result<std::unique_ptr<FakeMuxProcess>> Start(std::string listen, std::string phone) {
    // Start needs the source tree's location to find the Python script; without the variable it
    // fails before launching anything.
    const char* src = std::getenv("QK_SOURCE_DIR");
    if (!src) return Fail(NewError("QK_SOURCE_DIR is not set"));
    std::unique_ptr<FakeMuxProcess> p(
        new FakeMuxProcess({std::string(src) + "/tools/phone-sim/fake_usbmux.py", "--listen", listen, "--phone", phone,
                            "--serial", std::string(kSerial)}));
    // One line, "ready <where>", once it listens.
    std::string line = p->child_.Line(30s);
    // Line waits up to 30 seconds for the first output line. When it comes back empty, the error
    // carries what stopping the child reports instead, so a failure shows the script's output.
    if (!line.starts_with("ready ")) {
      return Fail(Errorf("fake_usbmux.py did not get ready: {}", line.empty() ? p->child_.Stop().err : line));
    }
    // Drops the 6-byte "ready " prefix, leaving "unix:PATH" or "tcp:HOST:PORT", so Dial uses the
    // address the script reports rather than the one it was asked for.
    p->where = line.substr(6);
    return p;
  }

  // Stopping the child in the destructor means a failed ASSERT in SetUp or a test still ends the
  // process.
  ~FakeMuxProcess() { (void)child_.Stop(); }

  // How List and Connect reach it.
  DialFunc Dial() const {
    DialOptions opts;
    // Exactly one of the two DialOptions fields is kept, so DefaultDial tries only the fake
    // multiplexer and never falls back to the default socket path or port.
    if (where.starts_with("unix:")) {
      opts.socketPath = where.substr(5);
      opts.tcpAddress.clear();
    } else {
      opts.socketPath.clear();
      opts.tcpAddress = where.substr(4);
    }
    // The lambda captures the options by value, so the dialler keeps working without reference to
    // this object's fields.
    return [opts](const Context& ctx) { return DefaultDial(ctx, opts); };
  }

  std::string where;

 private:
  explicit FakeMuxProcess(std::vector<std::string> args) : child_("/usr/bin/python3", std::move(args)) {}
  test::ChildProcess child_;
};

// The HTTP client's dial for multiplexer hosts: "<serial>.usbmux:<port>".
net::DialFunc throughTheMultiplexer() {
  // The network argument is ignored; address is the "host:port" the HTTP client derived from the
  // URL.
  return [](const Context& ctx, std::string_view, std::string_view address) -> Result<net::Fd> {
    auto [host, port] = QK_TRY(net::SplitHostPort(address));
    auto [serial, ok] = SerialOf(host);
    // Hosts without the ".usbmux" suffix are refused rather than dialled directly, so a request
    // cannot reach the simulator around the multiplexer.
    if (!ok) return Fail(Errorf("{} is not a multiplexer host", host));
    // Connect lists devices again and matches the serial ignoring case; the stream it returns
    // becomes the HTTP client's socket, and TLS runs over it.
    return Connect(ctx, serial, port);
  };
}

// Reads the body in 64 KiB chunks until Read returns 0. With sha given, the bytes go only into the
// hash and the returned string stays empty, so a multi-megabyte file is not kept in memory.
Result<std::string> readAll(const Context& ctx, net::Response& r, Sha256* sha = nullptr) {
  std::string out;
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    size_t n = QK_TRY(r.Read(ctx, std::span(buf)));
    if (n == 0) return out;
    if (sha) {
      sha->Update(std::span(buf.data(), n));
    } else {
      out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
  }
}

class OverTheMultiplexer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The resource size given here is what the download test later requires as the smallest
    // acceptable maximum.
    auto s = sandbox_.StartSim({"--sample", "2", "--size", "3M", "--cache-dir", ""});
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = std::move(*s);
    std::string listen = GetParam();
    // The parameter only picks the transport. The Unix socket lives inside the sandbox, so the
    // test never uses the system's multiplexer socket.
    if (listen == "unix") {
      listen = "unix:" + sandbox_.Root().string() + "/usbmuxd";
    } else {
      listen = "tcp:127.0.0.1:0";
    }
    auto m = FakeMuxProcess::Start(listen, sim_->Addr());
    ASSERT_TRUE(m) << m.error().Text();
    mux_ = std::move(*m);
  }
  void TearDown() override {
    // The multiplexer is stopped before the simulator it forwards to. sandbox_ is destroyed after
    // both, because members die in reverse order of declaration.
    mux_.reset();
    sim_.reset();
  }

  test::Sandbox sandbox_{"usbmux-sim"};  // outlives the processes working in it
  std::unique_ptr<test::Sim> sim_;
  std::unique_ptr<FakeMuxProcess> mux_;
  // The phone's address as discovery names it: the serial in lower case.
  const std::string addr_ = "00008030-001a2b3c4d5e802e.usbmux:41820";
};

TEST_P(OverTheMultiplexer, PinnedInfo) {
  // UseDial restores the previous dialler when the test ends, so List and Connect reach this
  // test's fake multiplexer only for its duration.
  UseDial use(mux_->Dial());
  auto listed = List(Background());
  ASSERT_TRUE(listed) << listed.error().Text();
  // The fake multiplexer is started with a single serial, so exactly one device is expected.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].serial, kSerial);

  net::ClientOptions o;
  o.dial = throughTheMultiplexer();
  o.verify = pairing::PinnedTLS(sim_->fingerprint);
  net::Client c(o);
  // One 60-second deadline covers both requests and the body read.
  auto [ctx, stop] = WithTimeout(Background(), 60s);
  auto r = c.Get(ctx, "https://" + addr_ + "/v1/info");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status(), 200);
  auto body = readAll(ctx, *r);
  ASSERT_TRUE(body) << body.error().Text();
  auto info = nlohmann::json::parse(*body);
  EXPECT_EQ(info["deviceId"], sim_->deviceId);

  // Another certificate is refused over the multiplexer as over TCP.
  net::ClientOptions wrong = o;
  wrong.verify = pairing::PinnedTLS(std::string(64, '0'));
  net::Client w(wrong);
  auto refused = w.Get(ctx, "https://" + addr_ + "/v1/info");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), pairing::ErrWrongCertificate)) << refused.error().Text();
}

TEST_P(OverTheMultiplexer, PairAndDownloadVerified) {
  UseDial use(mux_->Dial());
  auto [ctx, stop] = WithTimeout(Background(), 120s);
  // Pairing runs over the same multiplexer dial, and the fingerprint it learns must equal the
  // simulator's, which the pinned client below relies on.
  auto paired = phone::Pair(ctx, addr_, sim_->code, "laptop-usbmux", "usbmux laptop", "", throughTheMultiplexer());
  ASSERT_TRUE(paired) << paired.error().Text();
  EXPECT_EQ(paired->fingerprint, sim_->fingerprint);

  net::ClientOptions o;
  o.dial = throughTheMultiplexer();
  o.verify = pairing::PinnedTLS(sim_->fingerprint);
  net::Client c(o);
  // Every request carries the bearer token from pairing; the lambda captures paired by reference,
  // so it is valid only while paired is.
  auto get = [&](const std::string& path) {
    net::Request req;
    req.url = "https://" + addr_ + path;
    req.headers = {{"Authorization", "Bearer " + paired->token}};
    return c.Do(ctx, req);
  };

  // The largest resource of the library, read whole and hashed.
  auto page = get("/v1/assets?limit=100");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Status(), 200);
  auto list = readAll(ctx, *page);
  ASSERT_TRUE(list) << list.error().Text();
  std::string id, rid;
  int64_t size = -1;
  const nlohmann::json assets = nlohmann::json::parse(*list)["assets"];
  for (const auto& a : assets) {
    for (const auto& res : a["resources"]) {
      // Keeps the resource with the greatest numeric size. size starts at -1, so the first numeric
      // entry is always taken, and entries with a non-numeric size are skipped.
      if (res["size"].is_number() && res["size"].get<int64_t>() > size) {
        size = res["size"].get<int64_t>();
        id = a["id"];
        rid = res["rid"];
      }
    }
  }
  // 3 << 20 is 3 MiB, the --size given to the simulator, so a smaller maximum means no full-size
  // resource was listed.
  ASSERT_GE(size, 3 << 20) << *list;
  auto file = get("/v1/assets/" + id + "/res/" + rid);
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_EQ(file->Status(), 200);
  Sha256 sha;
  // The file's bytes go only into sha; the returned body is empty and not checked.
  ASSERT_TRUE(readAll(ctx, *file, &sha));
  auto hash = get("/v1/assets/" + id + "/res/" + rid + "/sha256");
  ASSERT_TRUE(hash) << hash.error().Text();
  auto hashBody = readAll(ctx, *hash);
  ASSERT_TRUE(hashBody);
  // The hash computed here over bytes that crossed the multiplexer must equal the server's own, so
  // a single lost or altered byte fails the test.
  EXPECT_EQ(sha.HexSum(), nlohmann::json::parse(*hashBody)["sha256"].get<std::string>());
}

TEST_P(OverTheMultiplexer, RefusedPortAndUnknownSerial) {
  UseDial use(mux_->Dial());
  // 41821 is one above the fixture's app port; the multiplexer refuses it with result 3, which
  // ResultError turns into the fixed message checked below.
  auto closed = Connect(Background(), kSerial, 41821);
  ASSERT_FALSE(closed);
  const auto* refused = As<ResultError>(closed.error());
  ASSERT_NE(refused, nullptr) << closed.error().Text();
  EXPECT_EQ(refused->number, 3);
  EXPECT_EQ(closed.error().Text(), "usbmux: nothing listens on that port on the iPhone (is Quaylark open?)");

  // "another" matches no listed serial, so Connect fails after listing and never sends a Connect
  // request.
  auto absent = Connect(Background(), "another", 41820);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), ErrNotAttached));
}

// The name generator returns the parameter itself, so the two instances end in /unix and /tcp.
INSTANTIATE_TEST_SUITE_P(Listen, OverTheMultiplexer, ::testing::Values("unix", "tcp"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace qk::usbmux
