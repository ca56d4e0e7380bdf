/*
 * Fans named events out to subscribers as server-sent-event frames. Publish formats a frame once
 * and appends it to every live stream's queue under the core lock. A consumer thread calls Next,
 * which waits up to the idle time and hands back all queued frames joined together. A stream ends
 * when it falls queueLimit frames behind, when End is called, or when the hub closes. An ended
 * stream loses its queued frames.
 */
#include "shell/web/event_hub.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace qk::web {

namespace detail {

struct StreamState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  // Once set, this stays set, and Next reports kEnded even if frames were queued earlier.
  bool ended = false;

  void end() {
    std::lock_guard lock(mu);
    ended = true;
    queue.clear();
    cv.notify_all();
  }
};

// Lock order: the core's mu, then a stream's.
struct HubCore {
  explicit HubCore(EventHubOptions o) : opts(o) {}
  const EventHubOptions opts;
  std::mutex mu;
  std::vector<std::shared_ptr<StreamState>> streams;
  bool closed = false;

  void Remove(const std::shared_ptr<StreamState>& s) {
    std::lock_guard lock(mu);
    std::erase(streams, s);
  }
};

}  // namespace detail

EventStream::~EventStream() { core_->Remove(state_); }

void EventStream::End() {
  // The core lock is released before end takes the stream's lock, so the two locks are never
  // nested in the wrong order.
  core_->Remove(state_);
  state_->end();
}

EventStream::Status EventStream::Next(std::chrono::steady_clock::duration idle, std::string& out) {
  std::unique_lock lock(state_->mu);
  // The predicate guards against spurious wakeups. Without an event, Next returns after idle.
  state_->cv.wait_for(lock, idle, [&] { return state_->ended || !state_->queue.empty(); });
  if (state_->ended) return Status::kEnded;
  if (state_->queue.empty()) return Status::kIdle;
  out.clear();
  // Two queued frames come back as one string, so the caller can send them in a single write.
  for (const std::string& frame : state_->queue) out += frame;
  state_->queue.clear();
  return Status::kData;
}

EventHub::EventHub(EventHubOptions opts) : core_(std::make_shared<detail::HubCore>(opts)) {}

EventHub::~EventHub() { Close(); }

std::string EventHub::Frame(std::string_view name, std::string_view data) {
  std::string frame = "event: ";
  frame += name;
  frame += '\n';
  // Every line of the data is a data line of its own; JSON texts have none
  // inside, but the frame must hold whatever it is given.
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    frame += "data: ";
    // For example, data "a\nb" becomes "data: a\ndata: b\n". Empty data still yields one "data: "
    // line.
    frame += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    frame += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The blank line terminates the event.
  frame += '\n';
  return frame;
}

void EventHub::Publish(std::string_view name, std::string_view data) {
  std::string frame = Frame(name, data);
  std::lock_guard lock(core_->mu);
  for (auto it = core_->streams.begin(); it != core_->streams.end();) {
    detail::StreamState& s = **it;
    std::unique_lock slock(s.mu);
    // With a queueLimit of 0, every stream ends on the first publish.
    if (s.queue.size() >= core_->opts.queueLimit) {
      // Fallen behind: an event dropped in the middle would leave the page
      // wrong without knowing it, so the stream ends and the page reconnects.
      s.ended = true;
      s.queue.clear();
      s.cv.notify_all();
      slock.unlock();
      // erase returns the next element, so the loop skips ++it here.
      it = core_->streams.erase(it);
      continue;
    }
    s.queue.push_back(frame);
    s.cv.notify_all();
    ++it;
  }
}

std::unique_ptr<EventStream> EventHub::Subscribe() {
  std::lock_guard lock(core_->mu);
  // maxClients of 0 refuses every subscriber.
  if (core_->closed || core_->streams.size() >= core_->opts.maxClients) return nullptr;
  auto state = std::make_shared<detail::StreamState>();
  core_->streams.push_back(state);
  return std::unique_ptr<EventStream>(new EventStream(core_, std::move(state)));
}

void EventHub::Close() {
  std::vector<std::shared_ptr<detail::StreamState>> streams;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    // Taking the list lets end run outside the core lock. Later Remove calls then find nothing to
    // erase.
    streams.swap(core_->streams);
  }
  for (auto& s : streams) s->end();
}

size_t EventHub::Clients() const {
  std::lock_guard lock(core_->mu);
  return core_->streams.size();
}

}  // namespace qk::web
