// The web shell's HTTP server on 127.0.0.1: bound methods under /api/<Method>,
// the event stream under /api/events, the built interface from memory, and
// every other path through the thumbnail endpoint. Every request passes the
// guard first (token, Host, origin).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/http_answer.h"
#include "app/method_table.h"
#include "base/context.h"
#include "base/result.h"
#include "shell/web/event_hub.h"

namespace httplib {
class Server;
}

namespace qk::web {

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: the system picks a free one
  // Extra Host values to accept besides "127.0.0.1:<port>", for a forwarded
  // port ("127.0.0.1:8080").
  std::vector<std::string> extraHosts{};
  EventHubOptions events{};
  // Threads that serve requests; every open event stream holds one, so there
  // are always this many beyond events.maxClients.
  size_t spareThreads = 8;
  // How often an idle event stream gets a comment line; it keeps proxies
  // from closing it and finds clients that went away.
  std::chrono::milliseconds eventPing{15000};
  // A client that takes longer than this to accept written bytes is dropped.
  std::chrono::milliseconds writeTimeout{5000};
  std::chrono::milliseconds readTimeout{5000};
  size_t maxBody = 64u << 20;  // a transfer of 50,000 identifiers fits easily
};

// What the server serves. Thumbs answers every GET that no built file
// answers; it gets the path as sent (percent-encoded) and the raw query.
struct Handlers {
  const app::MethodTable* methods = nullptr;
  std::function<app::HttpAnswer(const Context& ctx, std::string_view path, std::string_view query)> thumbs;
};

class Server {
 public:
  // token: the secret every request must carry.
  Server(ServerOptions opts, std::string token, Handlers handlers);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving on a thread of its own.
  Result<void> Start();
  // Ends the event streams, stops serving and waits for the server's threads.
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/?token=<token>"
  std::string Link() const;
  EventHub& Events() { return hub_; }

 private:
  void route();

  ServerOptions opts_;
  std::string token_;
  Handlers handlers_;
  EventHub hub_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
  std::pair<Context, Canceler> life_;  // ends when the server stops
};

// A token of 32 random bytes, as 64 hex digits.
std::string NewToken();

}  // namespace qk::web
