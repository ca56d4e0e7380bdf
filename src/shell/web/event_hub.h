// Server-sent events for every connected page. Publishing never waits for a
// client: each client has a bounded queue of its own, and a client that falls
// that far behind (stalled, or gone without closing) is cut off and may
// connect again, instead of holding up the session or the other clients.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qk::web {

struct EventHubOptions {
  size_t queueLimit = 1024;  // events waiting for one client
  size_t maxClients = 8;     // streams at once; each holds a server thread
};

namespace detail {
struct HubCore;
struct StreamState;
}  // namespace detail

// One client's stream, from Subscribe until destroyed.
class EventStream {
 public:
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  enum class Status { kData, kIdle, kEnded };
  // Waits up to idle for what to send next: kData with the text in out (all
  // events waiting, in order), kIdle when nothing came, kEnded once the hub
  // closed or this client fell behind.
  Status Next(std::chrono::steady_clock::duration idle, std::string& out);
  // Ends this stream (its client went away), from any thread: Next gives
  // kEnded at once, and the client no longer counts.
  void End();

 private:
  friend class EventHub;
  EventStream(std::shared_ptr<detail::HubCore> core, std::shared_ptr<detail::StreamState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  std::shared_ptr<detail::HubCore> core_;
  std::shared_ptr<detail::StreamState> state_;
};

class EventHub {
 public:
  explicit EventHub(EventHubOptions opts = {});
  ~EventHub();  // closes
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Hands one event to every client; data is one JSON text.
  void Publish(std::string_view name, std::string_view data);
  // A new client, or null when maxClients are connected or the hub is closed.
  std::unique_ptr<EventStream> Subscribe();
  // Ends every stream; Subscribe gives null from now on.
  void Close();
  size_t Clients() const;

  // One event in the stream's wire form.
  static std::string Frame(std::string_view name, std::string_view data);

 private:
  std::shared_ptr<detail::HubCore> core_;
};

}  // namespace qk::web
