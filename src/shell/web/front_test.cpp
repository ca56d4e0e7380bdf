// The front on its own, with a handler that echoes the request's target. It
// uses only the platform's socket calls, so it also runs on Windows.
#include "shell/web/http_front.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/poll.h"
#include "platform/socket_api.h"

namespace qk::web {
namespace {

using namespace std::chrono_literals;

// A plain client socket: what it sends and what it has read.
class Client {
 public:
  explicit Client(int port) {
    auto s = platform::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (!s) return;
    s_ = *s;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { platform::CloseSocket(s_); }
  bool Connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (connected_ && !data.empty()) {
      auto n = platform::SendSome(s_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return connected_;
  }
  // Reads until what has come, or until the connection ends (false); a
  // generous bound only ends a hang.
  bool ReadUntil(std::string_view what) {
    auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (seen_.find(what) == std::string::npos) {
      if (ended_ || std::chrono::steady_clock::now() > giveUp) return false;
      platform::PollItem item{.socket = s_, .events = platform::kPollIn};
      if (!platform::Poll(std::span(&item, 1), 1000ms) || !item.revents) continue;
      char buf[4096];
      auto n = platform::RecvSome(s_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      seen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the server ended the connection (reads what comes first).
  bool Ends() { return !ReadUntil("\x01never sent\x02") && ended_; }
  // Ends the connection with a reset rather than an orderly close.
  void Reset() {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    (void)::setsockopt(s_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    platform::CloseSocket(s_);
    s_ = platform::kNoSocket;
  }
  void Close() {
    platform::CloseSocket(s_);
    s_ = platform::kNoSocket;
  }
  const std::string& Seen() const { return seen_; }

 private:
  platform::SocketHandle s_ = platform::kNoSocket;
  bool connected_ = false, ended_ = false;
  std::string seen_;
};

std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n"; }

// The answer the handler gives to a target.
std::string echoed(std::string_view target) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + std::string(target);
}

class FrontTest : public ::testing::Test {
 protected:
  void start(FrontOptions opts = {}) {
    front_ = std::make_unique<HttpFront>(opts, [this](Exchange& x) { return answer(x); });
    ASSERT_TRUE(front_->Listen("127.0.0.1", 0));
    ASSERT_TRUE(front_->Start());
  }

  // Echoes the target; "/wait" first waits for its context to end.
  bool answer(Exchange& x) {
    std::string_view req = x.Request();
    std::string target(req.substr(4, req.find(' ', 4) - 4));
    if (target == "/wait") {
      {
        std::lock_guard lock(mu_);
        ++waiting_;
      }
      cv_.notify_all();
      bool ended = x.Ctx().WaitFor(120s);
      std::lock_guard lock(mu_);
      ended_ += ended;
      cv_.notify_all();
      return false;
    }
    return x.Write(echoed(target));
  }

  bool waitFor(int& counter, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return counter >= n; });
  }

  std::unique_ptr<HttpFront> front_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0, ended_ = 0;
};

TEST_F(FrontTest, AnswersRequestsOneAfterAnotherOnOneConnection) {
  start();
  Client c(front_->Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(get("/1")));
  ASSERT_TRUE(c.ReadUntil(echoed("/1")));
  // Two at once: answered in order.
  ASSERT_TRUE(c.Send(get("/2") + get("/3")));
  ASSERT_TRUE(c.ReadUntil(echoed("/1") + echoed("/2") + echoed("/3")));
  EXPECT_EQ(front_->Connections(), 1u);
}

TEST_F(FrontTest, AClientThatGoesAwayEndsItsRequestsContext) {
  start();
  Client c(front_->Port());
  ASSERT_TRUE(c.Send(get("/wait")));
  ASSERT_TRUE(waitFor(waiting_, 1));
  c.Close();
  ASSERT_TRUE(waitFor(ended_, 1));
}

TEST_F(FrontTest, StopEndsEveryRequestAndEveryConnection) {
  start();
  Client answering(front_->Port()), idle(front_->Port()), partial(front_->Port());
  ASSERT_TRUE(answering.Send(get("/wait")));
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(idle.Send(get("/x")));
  ASSERT_TRUE(idle.ReadUntil(echoed("/x")));
  ASSERT_TRUE(waitFor(waiting_, 1));
  front_->Stop();
  std::lock_guard lock(mu_);
  EXPECT_EQ(ended_, 1);
  EXPECT_TRUE(answering.Ends());
  EXPECT_TRUE(idle.Ends());
  EXPECT_TRUE(partial.Ends());
}

// Clients that attack the front itself.
class HostileConnections : public FrontTest {};

// Connections that a client resets before the front takes them: a failed
// accept must never end the listener.
TEST_F(HostileConnections, ResetBeforeTheAcceptTheyLeaveTheListenerServing) {
  front_ = std::make_unique<HttpFront>(FrontOptions{}, [this](Exchange& x) { return answer(x); });
  ASSERT_TRUE(front_->Listen("127.0.0.1", 0));
  // Queued by the system, and reset there, before anything accepts them.
  for (int i = 0; i < 16; ++i) {
    Client c(front_->Port());
    ASSERT_TRUE(c.Connected());
    c.Reset();
  }
  ASSERT_TRUE(front_->Start());
  Client first(front_->Port());
  ASSERT_TRUE(first.Send(get("/after")));
  ASSERT_TRUE(first.ReadUntil(echoed("/after")));
  // And while it runs.
  for (int i = 0; i < 16; ++i) {
    Client c(front_->Port());
    ASSERT_TRUE(c.Connected());
    c.Reset();
  }
  Client second(front_->Port());
  ASSERT_TRUE(second.Send(get("/again")));
  ASSERT_TRUE(second.ReadUntil(echoed("/again")));
}

TEST_F(HostileConnections, OverItsShareAClientLosesItsOldestWaitingConnection) {
  start({.perClient = 3});
  Client oldest(front_->Port()), older(front_->Port()), old(front_->Port());
  // The first is idle; the others are sending their requests, slowly.
  ASSERT_TRUE(older.Send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(old.Send("GET / HTTP/1.1\r\nX: "));
  // Each newcomer takes the place of the oldest waiting one.
  Client page(front_->Port());
  ASSERT_TRUE(page.Send(get("/page")));
  ASSERT_TRUE(page.ReadUntil(echoed("/page")));
  EXPECT_TRUE(oldest.Ends());
  Client again(front_->Port());
  ASSERT_TRUE(again.Send(get("/again")));
  ASSERT_TRUE(again.ReadUntil(echoed("/again")));
  EXPECT_TRUE(older.Ends());
}

TEST_F(HostileConnections, OverItsShareAConnectionBeingAnsweredNeverGoes) {
  start({.perClient = 2});
  // The oldest is waiting for its answer; the next is sending slowly.
  Client waiting(front_->Port());
  ASSERT_TRUE(waiting.Send(get("/wait")));
  ASSERT_TRUE(waitFor(waiting_, 1));
  Client slow(front_->Port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
  Client page(front_->Port());
  ASSERT_TRUE(page.Send(get("/page")));
  ASSERT_TRUE(page.ReadUntil(echoed("/page")));
  EXPECT_TRUE(slow.Ends());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(ended_, 0);
  }
  waiting.Close();
  ASSERT_TRUE(waitFor(ended_, 1));
}

}  // namespace
}  // namespace qk::web
