// The web shell's HTTP server on 127.0.0.1: bound methods under /api/<Method>,
// the event stream under /api/events, the built interface from memory, and
// thumbnails under "/t/<thumbnail secret>/" through the thumbnail endpoint.
// Requests are read whole by the front (http_front.h) before anything is done
// for them; every request then passes the guard (token, Host, origin), and the
// HTTP library routes it and writes the answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/http_answer.h"
#include "app/method_table.h"
#include "base/context.h"
#include "base/result.h"
#include "shell/web/event_hub.h"
#include "shell/web/http_front.h"

namespace qk::web {

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: the system picks a free one
  // Extra Host values to accept besides "127.0.0.1:<port>", for a forwarded
  // port ("127.0.0.1:8080").
  std::vector<std::string> extraHosts{};
  EventHubOptions events{};
  // Workers that answer requests; every open event stream holds one, so
  // there are always this many beyond events.maxClients.
  size_t spareThreads = 8;
  // How often an idle event stream gets a comment line; it keeps proxies
  // from closing it and finds clients that went away.
  std::chrono::milliseconds eventPing{15000};
  // The front's limits and deadlines; its workers are set from the two above.
  FrontOptions front{};
};

// What the server serves. Thumbs answers every request under the thumbnail
// secret; it gets the context of the request (which ends when the client goes
// away), the path as sent after the secret (percent-encoded) and the raw query.
struct Handlers {
  const app::MethodTable* methods = nullptr;
  std::function<app::HttpAnswer(const Context& ctx, std::string_view path, std::string_view query)> thumbs;
};

class Server {
 public:
  // token: the API's secret; thumbToken: the thumbnails'.
  Server(ServerOptions opts, std::string token, std::string thumbToken, Handlers handlers);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds (a port that is taken fails) and starts serving on threads of its own.
  Result<void> Start();
  // Ends the event streams and every request, and waits for the server's threads.
  void Stop();

  int Port() const { return front_.Port(); }
  // "http://127.0.0.1:<port>/#token=<token>&thumbs=<thumbToken>": the
  // secrets ride in the fragment, which a browser never sends to a server.
  std::string Link() const;
  EventHub& Events() { return hub_; }
  // Connections open now.
  size_t Connections() const { return front_.Connections(); }

 private:
  class Router;
  void route();
  bool answer(Exchange& exchange);

  ServerOptions opts_;
  std::string token_;
  std::string thumbToken_;
  Handlers handlers_;
  EventHub hub_;
  std::unique_ptr<Router> router_;
  HttpFront front_;
};

// A secret of 32 random bytes, as 64 hex digits.
std::string NewToken();

}  // namespace qk::web
