#include "shell/web/http_front.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/poll.h"
#include "platform/socket_api.h"
#include "platform/sys_error.h"
#include "shell/web/listener.h"

namespace qk::web {

namespace {

using platform::SocketHandle;
using Clock = std::chrono::steady_clock;

// A wake-up for the loop that can be rung again and again: a loopback
// datagram socket connected to itself, so it hears nobody else.
class Doorbell {
 public:
  static Result<Doorbell> Open() {
    SocketHandle s = QK_TRY(platform::OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, true));
    Doorbell bell(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Fail(platform::LastSocketErr("doorbell"));
    }
    return bell;
  }
  Doorbell(Doorbell&& o) noexcept : s_(std::exchange(o.s_, platform::kNoSocket)) {}
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;
  ~Doorbell() { platform::CloseSocket(s_); }

  void Ring() const {
    char one = 1;
    (void)platform::SendSome(s_, &one, 1);
  }
  void Quiet() const {
    std::array<char, 64> buf;
    while (platform::RecvSome(s_, buf.data(), buf.size()) > 0) {
    }
  }
  SocketHandle Handle() const { return s_; }

 private:
  explicit Doorbell(SocketHandle s) : s_(s) {}
  SocketHandle s_;
};

std::string_view reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Service Unavailable";
  }
}

// The whole answer to a refused request, small enough for one send.
std::string refusal(int status) {
  std::string text = fmt::format("{}\n", reason(status));
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}",
      status, reason(status), text.size(), text);
}

std::pair<std::string, int> peerOf(SocketHandle s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return {"", 0};
  const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return {"", 0};
  return {text, ntohs(in.sin_port)};
}

int codeOf(const Error& err) {
  const auto* sys = As<platform::SysError>(err);
  return sys ? sys->code : 0;
}

// One client connection. The loop owns it; while a worker answers its
// request, the worker uses only the request, the socket's writing side and
// the request's context, and the loop only watches for the client's end.
struct Conn final : Exchange {
  enum class Phase { kIdle, kReading, kAnswering };

  Conn(SocketHandle s, std::string address, int port, uint64_t n, const FrontOptions& opts)
      : sock(s),
        peer(std::move(address)),
        peerPort(port),
        serial(n),
        reader(opts.limits),
        writeLimit(opts.writeLimit) {}

  std::string_view Request() const override { return reader.Request(); }
  const Context& Ctx() const override { return request.first; }
  std::string Peer() const override { return fmt::format("{}:{}", peer, peerPort); }

  bool Write(std::string_view data) override {
    const auto giveUp = Clock::now() + writeLimit;
    while (!data.empty()) {
      std::ptrdiff_t n = platform::SendSome(sock, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || !platform::IsRetry(platform::LastSocketCode())) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
      if (left.count() <= 0) return false;
      platform::PollItem item{.socket = sock, .events = platform::kPollOut};
      if (!platform::Poll(std::span(&item, 1), left)) return false;
    }
    return true;
  }

  SocketHandle sock;
  std::string peer;
  int peerPort;
  uint64_t serial;  // older connections have smaller ones
  RequestReader reader;
  std::chrono::milliseconds writeLimit;
  Phase phase = Phase::kIdle;
  Clock::time_point deadline{};
  size_t reserved = 0;  // body bytes counted against the budget

  // While answering.
  std::pair<Context, Canceler> request{Background(), Canceler()};
  std::string early;   // the next request's first bytes, come meanwhile
  bool watch = false;  // whether the loop still listens for the client's end
};

}  // namespace

struct HttpFront::Loop {
  Loop(const FrontOptions& o, const Handler& h, SocketHandle l, Doorbell b)
      : opts(o), handler(h), listener(l), bell(std::move(b)), life(WithCancel(Background())) {}

  void Run();
  void Work();

  // Loop thread only.
  void AcceptAll(Clock::time_point now);
  void Admit(std::shared_ptr<Conn> c, Clock::time_point now);
  void ReadFrom(Conn& c, Clock::time_point now);
  void WatchEnd(Conn& c);
  void Advance(Conn& c, RequestReader::State state, Clock::time_point now);
  void Refuse(Conn& c, int status);
  void Close(Conn& c);
  void Returned(std::shared_ptr<Conn> c, bool keep, Clock::time_point now);

  const FrontOptions& opts;
  const Handler& handler;
  SocketHandle listener;
  Doorbell bell;
  std::pair<Context, Canceler> life;  // every request's context derives from it

  std::mutex mu;  // guards back and stopping
  std::vector<std::pair<std::shared_ptr<Conn>, bool>> back;
  bool stopping = false;

  std::mutex queueMu;  // guards queue and queueClosed
  std::condition_variable queueCv;
  std::deque<std::shared_ptr<Conn>> queue;
  bool queueClosed = false;

  std::map<uint64_t, std::shared_ptr<Conn>> conns;  // by serial
  std::atomic<size_t> open{0};
  uint64_t serials = 0;
  size_t budgetUsed = 0;
  Clock::time_point acceptAfter{};

  std::vector<std::thread> workers;
  std::thread thread;
};

void HttpFront::Loop::Run() {
  std::vector<platform::PollItem> items;
  std::vector<Conn*> owners;  // the connection of each item, null for the bell and the listener
  for (;;) {
    std::vector<std::pair<std::shared_ptr<Conn>, bool>> done;
    bool stop;
    {
      std::lock_guard lock(mu);
      done.swap(back);
      stop = stopping;
    }
    Clock::time_point now = Clock::now();
    for (auto& [c, keep] : done) Returned(std::move(c), keep && !stop, now);
    if (stop) break;

    items.clear();
    owners.clear();
    items.push_back({.socket = bell.Handle(), .events = platform::kPollIn});
    owners.push_back(nullptr);
    bool listening = now >= acceptAfter;
    if (listening) {
      items.push_back({.socket = listener, .events = platform::kPollIn});
      owners.push_back(nullptr);
    }
    Clock::time_point wake = listening ? Clock::time_point::max() : acceptAfter;
    for (auto& [serial, c] : conns) {
      if (c->phase == Conn::Phase::kAnswering && !c->watch) continue;
      items.push_back({.socket = c->sock, .events = platform::kPollIn});
      owners.push_back(c.get());
      if (c->phase != Conn::Phase::kAnswering) wake = std::min(wake, c->deadline);
    }
    auto timeout = std::chrono::milliseconds(-1);
    if (wake != Clock::time_point::max()) {
      timeout =
          std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()));
    }
    if (!platform::Poll(items, timeout)) {
      // Nothing here should fail to be polled; rest rather than spin.
      (void)life.first.WaitFor(opts.acceptPause);
      continue;
    }

    now = Clock::now();
    bool accept = false;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].revents) continue;
      Conn* c = owners[i];
      if (!c) {
        if (items[i].socket == bell.Handle())
          bell.Quiet();
        else
          accept = true;
      } else if (c->phase == Conn::Phase::kAnswering) {
        WatchEnd(*c);
      } else {
        ReadFrom(*c, now);
      }
    }
    // Requests that took too long, and connections idle for too long.
    std::vector<Conn*> late;
    for (auto& [serial, c] : conns) {
      if (c->phase != Conn::Phase::kAnswering && c->deadline <= now) late.push_back(c.get());
    }
    for (Conn* c : late) c->phase == Conn::Phase::kReading ? Refuse(*c, 408) : Close(*c);
    if (accept) AcceptAll(now);
  }

  // Stopping: every request's context ends, answers being written are cut
  // off (a shut socket wakes a blocked write), waiting connections close.
  life.second();
  std::vector<Conn*> idle;
  for (auto& [serial, c] : conns) {
    if (c->phase == Conn::Phase::kAnswering)
      platform::ShutdownSocket(c->sock);
    else
      idle.push_back(c.get());
  }
  for (Conn* c : idle) Close(*c);
}

void HttpFront::Loop::AcceptAll(Clock::time_point now) {
  // A bounded batch, so reading the clients already here is never starved.
  for (int i = 0; i < 64; ++i) {
    auto s = platform::AcceptSocket(listener);
    if (!s) {
      // A failed accept never ends the listener: a client that reset before
      // it was taken is simply gone; when descriptors ran out, the pending
      // connection stays queued, so the listener rests before trying again.
      if (!platform::IsRetry(codeOf(s.error()))) acceptAfter = now + opts.acceptPause;
      return;
    }
    if (!platform::SetNonBlocking(*s, true)) {
      platform::CloseSocket(*s);
      continue;
    }
    // Answers go out in several small writes (an event at a time); none
    // waits for the client's delayed acknowledgement of the one before.
    int yes = 1;
    (void)::setsockopt(*s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    auto [address, port] = peerOf(*s);
    Admit(std::make_shared<Conn>(*s, std::move(address), port, ++serials, opts), now);
  }
}

void HttpFront::Loop::Admit(std::shared_ptr<Conn> c, Clock::time_point now) {
  // Over a share, the oldest connection that is not being answered gives
  // way: it is idle or still sending its request, which a page never takes
  // long over; a flood of slow connections cannot lock the page out.
  auto makeRoom = [&](size_t limit, bool sameClient) {
    size_t count = 0;
    Conn* oldest = nullptr;
    for (auto& [serial, other] : conns) {
      if (sameClient && other->peer != c->peer) continue;
      ++count;
      if (!oldest && other->phase != Conn::Phase::kAnswering) oldest = other.get();
    }
    if (count < limit) return true;
    if (!oldest) return false;
    Close(*oldest);
    return true;
  };
  if (!makeRoom(opts.perClient, true) || !makeRoom(opts.maxConnections, false)) {
    platform::CloseSocket(c->sock);
    return;
  }
  c->deadline = now + opts.idleLimit;
  conns.emplace(c->serial, std::move(c));
  open = conns.size();
}

void HttpFront::Loop::ReadFrom(Conn& c, Clock::time_point now) {
  std::array<char, 16 * 1024> buf;
  size_t want = std::min(buf.size(), c.reader.Room());
  std::ptrdiff_t n = platform::RecvSome(c.sock, buf.data(), want);
  if (n < 0 && platform::IsRetry(platform::LastSocketCode())) return;
  if (n <= 0) return Close(c);
  if (c.phase == Conn::Phase::kIdle) {
    // The deadline covers the whole request from its first byte, however
    // the bytes are spread out.
    c.phase = Conn::Phase::kReading;
    c.deadline = now + opts.requestLimit;
  }
  Advance(c, c.reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n))), now);
}

void HttpFront::Loop::Advance(Conn& c, RequestReader::State state, Clock::time_point now) {
  if (state == RequestReader::State::kRefused) return Refuse(c, c.reader.Refusal());
  if (c.reader.HeadComplete() && c.reserved == 0 && c.reader.BodyLength() > 0) {
    if (budgetUsed + c.reader.BodyLength() > opts.bodyBudget) return Refuse(c, 503);
    c.reserved = c.reader.BodyLength();
    budgetUsed += c.reserved;
  }
  if (state == RequestReader::State::kNeedMore) {
    if (!c.reader.Started()) {
      c.phase = Conn::Phase::kIdle;
      c.deadline = now + opts.idleLimit;
    } else if (c.phase != Conn::Phase::kReading) {
      c.phase = Conn::Phase::kReading;
      c.deadline = now + opts.requestLimit;
    }
    return;
  }
  c.phase = Conn::Phase::kAnswering;
  c.request = WithCancel(life.first);
  c.watch = true;
  {
    std::lock_guard lock(queueMu);
    queue.push_back(conns.at(c.serial));
  }
  queueCv.notify_one();
}

void HttpFront::Loop::WatchEnd(Conn& c) {
  // The client is not expected to send while it waits for its answer: an
  // end of its connection (or an error) means it went away, and whatever
  // is being done for it is cancelled. Early bytes of a next request are
  // kept, up to one head's worth.
  std::array<char, 4096> buf;
  size_t want = std::min(buf.size(), opts.limits.head - std::min(opts.limits.head, c.early.size()));
  std::ptrdiff_t n = want ? platform::RecvSome(c.sock, buf.data(), want) : 0;
  if (n < 0 && platform::IsRetry(platform::LastSocketCode())) return;
  if (n > 0) {
    c.early.append(buf.data(), static_cast<size_t>(n));
    return;
  }
  if (want == 0) {
    c.watch = false;  // it sent too much ahead; the next request is refused anyway
    return;
  }
  c.request.second();
  c.watch = false;
}

void HttpFront::Loop::Refuse(Conn& c, int status) {
  // One try without waiting: a client that does not take a few hundred
  // bytes at once does not get them.
  std::string text = refusal(status);
  (void)platform::SendSome(c.sock, text.data(), text.size());
  Close(c);
}

void HttpFront::Loop::Close(Conn& c) {
  budgetUsed -= c.reserved;
  c.reserved = 0;
  platform::CloseSocket(c.sock);
  conns.erase(c.serial);  // may free c
  open = conns.size();
}

void HttpFront::Loop::Returned(std::shared_ptr<Conn> c, bool keep, Clock::time_point now) {
  budgetUsed -= c->reserved;
  c->reserved = 0;
  c->request.second();
  c->watch = false;
  if (!keep) return Close(*c);
  c->phase = Conn::Phase::kIdle;
  RequestReader::State state = c->reader.Next();
  if (!c->early.empty()) {
    std::string early = std::move(c->early);
    c->early.clear();
    state = c->reader.Feed(early);
  }
  Advance(*c, state, now);
}

void HttpFront::Loop::Work() {
  for (;;) {
    std::shared_ptr<Conn> c;
    {
      std::unique_lock lock(queueMu);
      queueCv.wait(lock, [&] { return queueClosed || !queue.empty(); });
      if (queueClosed) return;  // requests not begun are dropped with their connections
      c = std::move(queue.front());
      queue.pop_front();
    }
    bool keep = false;
    try {
      keep = handler(*c) && !c->request.first.Done();
    } catch (...) {
      keep = false;  // nothing thrown crosses into the loop; the client sees its connection end
    }
    {
      std::lock_guard lock(mu);
      back.emplace_back(std::move(c), keep);
    }
    bell.Ring();
  }
}

HttpFront::HttpFront(FrontOptions opts, Handler handler) : opts_(std::move(opts)), handler_(std::move(handler)) {}

HttpFront::~HttpFront() {
  Stop();
  platform::CloseSocket(listener_);
}

Result<void> HttpFront::Listen(const std::string& address, int port) {
  Listener l = QK_TRY(ListenExclusive(address, port));
  platform::CloseSocket(listener_);
  listener_ = l.socket;
  port_ = l.port;
  return {};
}

Result<void> HttpFront::Start() {
  if (listener_ == platform::kNoSocket) return Fail(NewError("the web shell is not listening"));
  if (loop_) return {};
  Doorbell bell = QK_TRY(Doorbell::Open());
  loop_ = std::make_unique<Loop>(opts_, handler_, listener_, std::move(bell));
  for (size_t i = 0; i < std::max<size_t>(opts_.workers, 1); ++i) {
    loop_->workers.emplace_back([l = loop_.get()] { l->Work(); });
  }
  loop_->thread = std::thread([l = loop_.get()] { l->Run(); });
  return {};
}

void HttpFront::Stop() {
  if (!loop_) return;
  {
    std::lock_guard lock(loop_->mu);
    loop_->stopping = true;
  }
  loop_->bell.Ring();
  if (loop_->thread.joinable()) loop_->thread.join();
  {
    std::lock_guard lock(loop_->queueMu);
    loop_->queueClosed = true;
  }
  loop_->queueCv.notify_all();
  for (auto& t : loop_->workers) t.join();
  // What the workers were answering is theirs no longer.
  for (auto& [serial, c] : loop_->conns) platform::CloseSocket(c->sock);
  loop_->conns.clear();
  loop_.reset();
  platform::CloseSocket(listener_);
  listener_ = platform::kNoSocket;
}

size_t HttpFront::Connections() const { return loop_ ? loop_->open.load() : 0; }

}  // namespace qk::web
