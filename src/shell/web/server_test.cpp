#include "shell/web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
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
    ServerOptions opts;
    opts.eventPing = 50ms;
    opts.writeTimeout = 300ms;
    opts.events = {.queueLimit = 64, .maxClients = 3};
    server_ = std::make_unique<Server>(opts, token_, handlers);
    ASSERT_TRUE(server_->Start());
    host_ = "127.0.0.1:" + std::to_string(server_->Port());
  }

  httplib::Client newClient() {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(20s);
    return c;
  }
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }
  std::string cookie() const { return "quaylark_" + std::to_string(server_->Port()) + "=" + token_; }

  // Waits (without a deadline of its own beyond a generous bound) until the
  // hub has the given number of clients.
  bool waitForClients(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (server_->Events().Clients() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string token_ = NewToken();
  app::MethodTable methods_;
  std::atomic<int> calls_ = 0, thumbCalls_ = 0;
  std::unique_ptr<Server> server_;
  std::string host_;
};

TEST_F(ServerTest, LinkAndToken) {
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_NE(NewToken(), token_);
  EXPECT_EQ(server_->Link(), "http://127.0.0.1:" + std::to_string(server_->Port()) + "/?token=" + token_);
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
      {"token in the query", "POST", "/api/Echo?token=" + token_, {}, "[]", 401, ""},
      {"foreign Host", "POST", "/api/Echo", {{"Authorization", bearer}, {"Host", "attacker.example"}}, "[]", 403, ""},
      {"foreign Host with our port",
       "GET",
       "/",
       {{"Cookie", cookie()}, {"Host", "attacker.example:" + std::to_string(server_->Port())}},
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
      {"cross-origin POST with the cookie",
       "POST",
       "/api/Echo",
       {{"Cookie", cookie()}, {"Origin", "http://127.0.0.1:1"}, {"Sec-Fetch-Site", "same-site"}},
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
      {"thumbnail without token", "GET", "/thumb/D/A", {}, "", 401, ""},
      {"events without token", "GET", "/api/events", {}, "", 401, ""},
      {"page without token", "GET", "/", {}, "", 401, ""},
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
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(thumbCalls_, 0);
  EXPECT_EQ(server_->Events().Clients(), 0u);
}

TEST_F(ServerTest, TheLinkTradesItsTokenForACookie) {
  auto c = newClient();
  auto first = c.Get(("/?token=" + token_).c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/");
  EXPECT_EQ(first->get_header_value("Set-Cookie"), cookie() + "; Path=/; HttpOnly; SameSite=Strict");

  auto page = c.Get("/", {{"Cookie", cookie()}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const shell::EmbeddedFile* index = shell::FindUiFile("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(page->body, std::string(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size()));
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(page->get_header_value_count("X-Content-Type-Options"), 1u);
  for (const shell::EmbeddedFile& f : shell::UiFiles()) {
    auto r = c.Get(std::string(f.path).c_str(), {{"Cookie", cookie()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << f.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), f.contentType) << f.path;
    EXPECT_EQ(r->body.size(), f.bytes.size()) << f.path;
  }
}

TEST_F(ServerTest, EveryOtherPathGoesToTheThumbnailEndpoint) {
  auto c = newClient();
  auto thumb = c.Get("/thumb/D/a%20b?px=64", auth());
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 200);
  EXPECT_EQ(thumb->body, "a b@64");
  EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(thumb->get_header_value("Cache-Control"), "private, max-age=3600");

  for (const char* path : {"/thumb/X/A", "/thumb/D/a%2Fb", "/nothing", "/api/Echo"}) {
    auto r = c.Get(path, auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n") << path;
    EXPECT_EQ(r->get_header_value_count("X-Content-Type-Options"), 1u);
  }
}

TEST_F(ServerTest, EventsSurviveClientsThatStallAndVanish) {
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: " + cookie() + "\r\n\r\n";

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

TEST_F(ServerTest, StopEndsOpenStreams) {
  RawClient reader(server_->Port());
  ASSERT_TRUE(
      reader.Send("GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n"));
  ASSERT_TRUE(reader.ReadUntil(": connected"));
  server_->Stop();
  EXPECT_FALSE(reader.ReadUntil("never sent"));
  EXPECT_EQ(server_->Events().Clients(), 0u);
}

}  // namespace
}  // namespace qk::web
