#include "shell/web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/thumb_endpoint.h"
#include "shell/assets.h"
#include "support/test_stream.h"

namespace qk::web {
namespace {

using namespace std::chrono_literals;

// A plain socket to the server, for clients that misbehave.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer so a stalled reader fills up soon.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& s) {
    return connected_ && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  // Reads until what appears in everything read so far; false when the
  // connection ends first or it does not come within a generous bound.
  bool ReadUntil(const std::string& what) {
    auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (seen_.find(what) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > giveUp || ::poll(&p, 1, 1000) < 0) return false;
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      seen_.append(buf, size_t(n));
    }
    return true;
  }
  const std::string& Seen() const { return seen_; }
  // Open, with nothing come from the server (no answer, no end).
  bool Quiet() const {
    pollfd p{fd_, POLLIN, 0};
    return connected_ && fd_ >= 0 && ::poll(&p, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string seen_;
};

using app::testing::BytesStream;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    methods_["Echo"] = [this](const app::Json& args) -> Result<app::Json> {
      ++calls_;
      return args;
    };
    methods_["Busy"] = [this](const app::Json&) -> Result<app::Json> {
      ++calls_;
      return Fail(NewError("busy"));
    };
    ServerOptions opts;
    opts.eventPing = 50ms;
    opts.front.writeLimit = 300ms;
    opts.events = {.queueLimit = 64, .maxClients = 3};
    start(opts);
  }

  void start(const ServerOptions& opts) {
    server_.reset();
    Handlers handlers{.methods = &methods_,
                      .thumbs = [this](const Context& ctx, std::string_view path, std::string_view query) {
                        ++thumbCalls_;
                        app::ThumbSource source = [](const Context&, const std::string& d, const std::string& a,
                                                     int64_t px) -> Result<std::unique_ptr<app::ByteStream>> {
                          if (d != "D") return Fail(NewError("not_found"));
                          return std::make_unique<BytesStream>(a + "@" + std::to_string(px));
                        };
                        return app::ThumbAnswer(ctx, path, query, &source);
                      }};
    server_ = std::make_unique<Server>(opts, token_, thumbs_, handlers);
    ASSERT_TRUE(server_->Start());
    host_ = "127.0.0.1:" + std::to_string(server_->Port());
  }

  httplib::Client newClient() {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(60s);
    return c;
  }
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }
  std::string thumb(const std::string& path) const { return "/t/" + thumbs_ + path; }
  // A request of a few lines, with this server's Host.
  std::string request(const std::string& line, const std::string& headers = "") const {
    return line + "\r\nHost: " + host_ + "\r\n" + headers + "\r\n";
  }

  // Waits (without a deadline of its own beyond a generous bound) until the
  // hub has the given number of clients.
  bool waitForClients(size_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (server_->Events().Clients() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string token_ = NewToken(), thumbs_ = NewToken();
  app::MethodTable methods_;
  std::atomic<int> calls_ = 0, thumbCalls_ = 0;
  std::unique_ptr<Server> server_;
  std::string host_;
};

TEST_F(ServerTest, LinkAndSecrets) {
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_NE(NewToken(), token_);
  // The secrets ride in the fragment, which no browser sends to a server.
  EXPECT_EQ(server_->Link(),
            "http://127.0.0.1:" + std::to_string(server_->Port()) + "/#token=" + token_ + "&thumbs=" + thumbs_);
  Server same({}, token_, token_, {});
  EXPECT_FALSE(same.Start());
}

TEST_F(ServerTest, MethodsAnswerResultsAndFailures) {
  auto c = newClient();
  auto ok = c.Post("/api/Echo", auth(), R"(["a", 1, true, ["x"]])", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"(["a",1,true,["x"]])");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");

  auto busy = c.Post("/api/Busy", auth(), "[]", "application/json");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 400);
  EXPECT_EQ(busy->body, R"({"error":"busy"})");
  EXPECT_EQ(calls_, 2);
}

TEST_F(ServerTest, RefusedRequestsReachNothing) {
  const std::string bearer = "Bearer " + token_;
  const std::string cookie = "quaylark_" + std::to_string(server_->Port()) + "=" + token_;
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string answer;  // expected body, when it matters
  };
  const Case cases[] = {
      {"no token", "POST", "/api/Echo", {}, "[]", 401, ""},
      {"wrong token", "POST", "/api/Echo", {{"Authorization", "Bearer " + NewToken()}}, "[]", 401, ""},
      {"the thumbnail secret as token", "POST", "/api/Echo", {{"Authorization", "Bearer " + thumbs_}}, "[]", 401, ""},
      {"token in the query", "POST", "/api/Echo?token=" + token_, {}, "[]", 401, ""},
      {"token in a cookie", "POST", "/api/Echo", {{"Cookie", cookie}}, "[]", 401, ""},
      {"foreign Host", "POST", "/api/Echo", {{"Authorization", bearer}, {"Host", "attacker.example"}}, "[]", 403, ""},
      {"foreign Host with our port",
       "GET",
       "/",
       {{"Host", "attacker.example:" + std::to_string(server_->Port())}},
       "",
       403,
       ""},
      {"cross-origin POST",
       "POST",
       "/api/Echo",
       {{"Authorization", bearer}, {"Origin", "http://attacker.example"}},
       "[]",
       403,
       ""},
      {"another loopback port's page",
       "POST",
       "/api/Echo",
       {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:1"}, {"Sec-Fetch-Site", "same-site"}},
       "[]",
       403,
       ""},
      {"malformed JSON", "POST", "/api/Echo", {{"Authorization", bearer}}, "[1,", 400, R"({"error":"bad_request"})"},
      {"not an array",
       "POST",
       "/api/Echo",
       {{"Authorization", bearer}},
       R"({"a":1})",
       400,
       R"({"error":"bad_request"})"},
      {"empty body", "POST", "/api/Echo", {{"Authorization", bearer}}, "", 400, R"({"error":"bad_request"})"},
      {"unknown method", "POST", "/api/Nope", {{"Authorization", bearer}}, "[]", 400, R"({"error":"bad_request"})"},
      {"thumbnail without its secret", "GET", "/thumb/D/A", {{"Authorization", bearer}}, "", 401, ""},
      {"thumbnail under the API's token", "GET", "/t/" + token_ + "/thumb/D/A", {}, "", 401, ""},
      {"thumbnail for another site", "GET", thumb("/thumb/D/A"), {{"Sec-Fetch-Site", "cross-site"}}, "", 403, ""},
      {"events without token", "GET", "/api/events", {{"Cookie", cookie}}, "", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = newClient();
    httplib::Result r = c.method == "POST" ? client.Post(c.path.c_str(), c.headers, c.body, "application/json")
                                           : client.Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(r->body, c.answer);
    }
    EXPECT_FALSE(r->has_header("Set-Cookie"));
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(thumbCalls_, 0);
  EXPECT_EQ(server_->Events().Clients(), 0u);
}

TEST_F(ServerTest, ThePageIsServedToAnyoneAndSetsNoCookie) {
  auto c = newClient();
  // The page holds no secret: the link's fragment, which only the browser
  // sees, gives it the secrets.
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(page->has_header("Set-Cookie"));
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const shell::EmbeddedFile* index = shell::FindUiFile("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(page->body, std::string(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size()));
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(page->get_header_value_count("X-Content-Type-Options"), 1u);
  for (const shell::EmbeddedFile& f : shell::UiFiles()) {
    auto r = c.Get(std::string(f.path).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << f.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), f.contentType) << f.path;
    EXPECT_EQ(r->body.size(), f.bytes.size()) << f.path;
    EXPECT_FALSE(r->has_header("Set-Cookie")) << f.path;
  }
}

TEST_F(ServerTest, ThumbnailsGoThroughTheEndpointUnderTheirSecret) {
  auto c = newClient();
  auto ok = c.Get(thumb("/thumb/D/a%20b?px=64").c_str());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "a b@64");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(ok->get_header_value("Cache-Control"), "private, max-age=3600");

  for (const char* path : {"/thumb/X/A", "/thumb/D/a%2Fb", "/nothing", "/api/Echo"}) {
    auto r = c.Get(thumb(path).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n") << path;
    EXPECT_EQ(r->get_header_value_count("X-Content-Type-Options"), 1u);
  }
  // A method's path with the token, asked with GET, is no method call.
  auto get = c.Get("/api/Echo", auth());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, EventsSurviveClientsThatStallAndVanish) {
  const std::string request = this->request("GET /api/events HTTP/1.1", "Authorization: Bearer " + token_ + "\r\n");

  RawClient stalled(server_->Port());
  ASSERT_TRUE(stalled.Send(request));
  ASSERT_TRUE(stalled.ReadUntil(": connected"));  // then it never reads again
  {
    RawClient vanished(server_->Port());
    ASSERT_TRUE(vanished.Send(request));
    ASSERT_TRUE(vanished.ReadUntil(": connected"));
  }
  RawClient reader(server_->Port());
  ASSERT_TRUE(reader.Send(request));
  ASSERT_TRUE(reader.ReadUntil(": connected"));
  ASSERT_TRUE(waitForClients(2));  // the vanished one is found out by a ping
  EXPECT_TRUE(stalled.Seen().starts_with("HTTP/1.1 200"));
  EXPECT_NE(stalled.Seen().find("Content-Type: text/event-stream"), std::string::npos);

  // Far more than the stalled client's buffers and queue hold; every Publish
  // returns while nobody reads that client.
  const std::string big(8000, 'x');
  for (int i = 0; i < 400; ++i) {
    server_->Events().Publish("transfer", "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + big + "\"}");
    if (i % 16 == 15) {
      ASSERT_TRUE(reader.ReadUntil("{\"n\":" + std::to_string(i) + ","));
    }
  }
  server_->Events().Publish("delete", R"({"device":"D"})");
  ASSERT_TRUE(reader.ReadUntil("event: delete\ndata: {\"device\":\"D\"}\n\n"));
  ASSERT_TRUE(waitForClients(1));  // the stalled client was cut off

  // Methods still answer, and a new page gets events.
  auto c = newClient();
  auto r = c.Post("/api/Echo", auth(), "[]", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  RawClient again(server_->Port());
  ASSERT_TRUE(again.Send(request));
  ASSERT_TRUE(again.ReadUntil(": connected"));
  server_->Events().Publish("transfer", R"({"state":"running"})");
  ASSERT_TRUE(again.ReadUntil("event: transfer\ndata: {\"state\":\"running\"}\n\n"));
}

TEST_F(ServerTest, AStreamWhoseClientWentAwayEndsWithoutWaitingForAPing) {
  ServerOptions opts;
  opts.eventPing = 10min;
  opts.events.maxClients = 1;
  start(opts);
  const std::string request = this->request("GET /api/events HTTP/1.1", "Authorization: Bearer " + token_ + "\r\n");
  {
    RawClient gone(server_->Port());
    ASSERT_TRUE(gone.Send(request));
    ASSERT_TRUE(gone.ReadUntil(": connected"));
  }
  // Its place, the only one, is free for the next page.
  ASSERT_TRUE(waitForClients(0));
  RawClient next(server_->Port());
  ASSERT_TRUE(next.Send(request));
  ASSERT_TRUE(next.ReadUntil(": connected"));
}

TEST_F(ServerTest, StopEndsOpenStreams) {
  RawClient reader(server_->Port());
  ASSERT_TRUE(
      reader.Send("GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n"));
  ASSERT_TRUE(reader.ReadUntil(": connected"));
  server_->Stop();
  EXPECT_FALSE(reader.ReadUntil("never sent"));
  EXPECT_EQ(server_->Events().Clients(), 0u);
}

// ---- clients that attack the server itself ----

class HostileClient : public ServerTest {
 protected:
  // Resident bytes of this process, which runs the server.
  static size_t resident() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  }
};

TEST_F(HostileClient, AnEndlessLineIsCutOffWithoutTakingMemory) {
  const size_t before = resident();
  const std::string piece(64 * 1024, 'a');
  // A request line without end, and a header without end.
  for (const auto& [start, status] :
       {std::pair{std::string(), "414"}, std::pair{"GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX: ", "431"}}) {
    RawClient c(server_->Port());
    size_t sent = 0;
    if (c.Send(start)) {
      while (sent < (16u << 20) && c.Send(piece)) sent += piece.size();
    }
    // The server stopped reading at its limit and closed the connection
    // long before 16 MiB, saying why to a client that still reads.
    EXPECT_LT(sent, 16u << 20);
    c.ReadUntil("never sent");
    EXPECT_TRUE(c.Seen().empty() || c.Seen().starts_with("HTTP/1.1 " + std::string(status) + " ")) << c.Seen();
  }
  const size_t after = resident();
  EXPECT_LT(after - std::min(after, before), 8u << 20);
  EXPECT_EQ(calls_, 0);
}

TEST_F(HostileClient, TenThousandHeadersAreRefusedUnread) {
  std::string head = "POST /api/Echo HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " + token_ + "\r\n";
  for (int i = 0; i < 10000; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  head += "Content-Length: 2\r\n\r\n[]";
  RawClient c(server_->Port());
  (void)c.Send(head);  // may be cut off: the server stops reading at its limit
  c.ReadUntil("never sent");
  EXPECT_TRUE(c.Seen().starts_with("HTTP/1.1 431 ")) << c.Seen();
  EXPECT_EQ(calls_, 0);
}

TEST_F(HostileClient, ABodyBeyondItsLimitIsRefusedBeforeItIsSent) {
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Send(request("POST /api/Echo HTTP/1.1", "Authorization: Bearer " + token_ + "\r\nContent-Length: " +
                                                            std::to_string(RequestLimits{}.body + 1) + "\r\n")));
  EXPECT_FALSE(c.ReadUntil("never sent"));
  EXPECT_TRUE(c.Seen().starts_with("HTTP/1.1 413 ")) << c.Seen();
  EXPECT_EQ(calls_, 0);
}

// Slow clients hold no worker: with fewer workers than slow connections,
// every one of them still open and sending, the page's call is answered.
TEST_F(HostileClient, SlowHeadsHoldNoWorkerWhileThePageIsAnswered) {
  ServerOptions opts;
  opts.events.maxClients = 2;
  opts.spareThreads = 2;
  // Neither a deadline nor the share of one client ends them here.
  opts.front.requestLimit = 10min;
  opts.front.idleLimit = 10min;
  opts.front.perClient = 100;
  start(opts);

  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawClient>(server_->Port()));
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX-Slow: "));
  }
  // One more byte of a header each, over and over, well inside any read
  // timeout a server might keep per read.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread trickle([&] {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, 200ms, [&] { return done; })) {
      for (auto& c : slow) (void)c->Send("a");
    }
  });

  auto c = newClient();
  auto r = c.Post("/api/Echo", auth(), "[1]", "application/json");
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  trickle.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[1]");
  // Every slow one is still open, nothing answered or closed.
  for (auto& s : slow) EXPECT_TRUE(s->Quiet());
  EXPECT_GE(server_->Connections(), 64u);
}

TEST_F(HostileClient, AHeadThatTricklesPastItsDeadlineIsClosed) {
  ServerOptions opts;
  opts.front.requestLimit = 1s;
  start(opts);
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX-Slow: "));
  // Sends a byte far more often than the deadline, until the server ends it.
  while (c.Send("a")) {
    if (!c.Quiet()) break;
    std::this_thread::sleep_for(50ms);
  }
  c.ReadUntil("never sent");
  EXPECT_TRUE(c.Seen().starts_with("HTTP/1.1 408 ")) << c.Seen();
}

TEST_F(HostileClient, NoSecondSocketSharesThePort) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<std::vector<int>> ways = {{SO_REUSEPORT}, {SO_REUSEADDR}, {SO_REUSEADDR, SO_REUSEPORT}};
  for (const auto& options : ways) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    for (int o : options) ASSERT_EQ(::setsockopt(s, SOL_SOCKET, o, &yes, sizeof yes), 0);
    EXPECT_NE(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << options.size();
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(s);
  }
  // And the other way round: a port that another program holds, even one
  // that lets others share it, is refused.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  a.sin_port = 0;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ServerOptions opts;
  opts.port = ntohs(a.sin_port);
  Server second(opts, NewToken(), NewToken(), {});
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Text().starts_with("cannot listen on 127.0.0.1:" + std::to_string(opts.port)))
      << started.error().Text();
  ::close(holder);
}

}  // namespace
}  // namespace qk::web
