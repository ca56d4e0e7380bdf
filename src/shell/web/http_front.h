// What stands between the listening socket and the HTTP library: one thread
// accepts every connection and reads each request whole, within its limits
// and its deadline, without a thread of its own; only a complete request
// reaches a worker. A client that trickles, stalls or floods therefore holds
// a little memory for a bounded time, never a worker, and the page's own
// requests keep being answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/socket.h"
#include "shell/web/request_reader.h"

namespace qk::web {

struct FrontOptions {
  RequestLimits limits{};
  // From a request's first byte to its last (head and body).
  std::chrono::milliseconds requestLimit{10000};
  // A connection with no request under way is closed after this.
  std::chrono::milliseconds idleLimit{30000};
  // One write of an answer must be taken by the client within this.
  std::chrono::milliseconds writeLimit{5000};
  // Connections of one client address, and of all. Loopback clients share
  // one address, so a client over its share loses its oldest connection
  // that is not being answered, rather than the newcomer being refused.
  size_t perClient = 64;
  size_t maxConnections = 256;
  // Bytes of request bodies held at once; a body that would go beyond is
  // refused (503) before it is read.
  size_t bodyBudget = 64u << 20;
  // Threads that answer complete requests; a long answer (an event stream,
  // a deletion the phone's user must confirm) holds one throughout.
  size_t workers = 16;
  // How long the listener rests after a failed accept (descriptors ran out,
  // say) before it accepts again.
  std::chrono::milliseconds acceptPause{100};
};

// One complete request on a worker, and the way back to its client.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The request as received: its head and its body.
  virtual std::string_view Request() const = 0;
  // Ends when the client goes away (closes or resets its connection) and
  // when the front stops.
  virtual const Context& Ctx() const = 0;
  // Writes all of data within the write limit; false when the client is
  // gone or too slow to take it.
  virtual bool Write(std::string_view data) = 0;
  // The client's address and port.
  virtual std::string Peer() const = 0;
};

class HttpFront {
 public:
  // Answers one request; gives whether the connection may carry another.
  using Handler = std::function<bool(Exchange&)>;

  HttpFront(FrontOptions opts, Handler handler);
  ~HttpFront();  // stops
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds the address exclusively (see ListenExclusive); port 0 picks one.
  Result<void> Listen(const std::string& address, int port);
  int Port() const { return port_; }
  // Starts accepting and answering, on threads of its own.
  Result<void> Start();
  // Ends every request's context, closes every connection and waits for
  // every thread. Answers still being written are cut off.
  void Stop();

  // Connections open now, for tests.
  size_t Connections() const;

 private:
  struct Loop;
  FrontOptions opts_;
  Handler handler_;
  platform::SocketHandle listener_ = platform::kNoSocket;
  int port_ = 0;
  std::unique_ptr<Loop> loop_;
};

}  // namespace qk::web
