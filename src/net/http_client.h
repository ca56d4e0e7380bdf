// An HTTP/1.1 client on libcurl for talking to one phone: requests run under a
// Context (its end wakes a blocked request at once), bodies are pulled by the
// caller chunk by chunk, dialling is replaceable, and every TLS handshake is
// judged by the caller's verify hook before any request goes over it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/dial.h"

namespace qk::net {

// Called after EVERY TLS handshake with the DER of the leaf certificate the
// server presented (empty when it presented none). An error drops the
// connection before any request bytes are written; the request then fails with
// an error that wraps this one (qk::Is keeps working on it). The hook may run
// on any thread that makes a request, possibly concurrently: guard its state.
using VerifyFunc = std::function<Result<void>(std::span<const uint8_t> leafDer)>;

// A verify hook that accepts every certificate and hands its DER to seen
// (for learning a phone's fingerprint). A handshake without a certificate is
// still refused with ErrNoCertificate.
VerifyFunc ObserveOnly(std::function<void(std::span<const uint8_t> leafDer)> seen);

struct ClientOptions {
  // Dialling. Without dial the client dials TCP itself (DialTCP with
  // dialOptions). With dial, every connection is made by it: curl is handed
  // the connected socket and never resolves or connects by itself.
  DialFunc dial;
  DialOptions dialOptions;  // connect 10 s, keep-alive 15 s

  // Extra curl name overrides, each "host:port:address" (CURLOPT_RESOLVE) or
  // "host:port:connect-host:connect-port" (CURLOPT_CONNECT_TO). Rarely needed:
  // when dial is set, the client already keeps curl from resolving.
  std::vector<std::string> resolve;
  std::vector<std::string> connectTo;

  // TLS. https:// URLs are refused (ErrNoVerifier) unless verify is set. The
  // handshake limit counts from the end of the dial (ErrHandshakeTimeout).
  VerifyFunc verify;
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(15);
  // Told, before each request over TLS, the DER of the leaf certificate of
  // its connection, whose handshake has completed: the peer proved it holds
  // that certificate's key, which the verify hook alone cannot know. May run
  // on any thread that makes a request.
  std::function<void(std::span<const uint8_t> leafDer)> onHandshake;

  // Connection pool: at most maxConnections at once (a further request waits
  // for one, cancellable by its context); an idle connection is closed after
  // idleTimeout.
  int maxConnections = 4;
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(45);

  // Longest single wait in curl's poll. A context's end wakes the poll at
  // once; this bounds only how long curl goes without being driven when it
  // names no timer of its own.
  std::chrono::milliseconds pollLimit = std::chrono::seconds(1);

  // Size of curl's receive buffer per transfer (bytes handed over per step).
  size_t receiveBuffer = 256 * 1024;

  std::string userAgent = "quaylark";
};

// Header fields of an answer, in arrival order, names matched case-insensitively.
class Headers {
 public:
  // The first value of name, or nullopt.
  std::optional<std::string_view> Find(std::string_view name) const;
  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const { return Find(name).value_or(std::string_view{}); }
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https://
  // Extra header fields. Host, User-Agent and Content-Length are the
  // client's; no Accept-Encoding is ever sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The request body, sent as is (with Content-Length) when not empty.
  std::string body;
};

namespace detail {
class Pool;
class Transfer;
}  // namespace detail

// An answer whose headers have arrived. The body is pulled with Read; Close
// (or destruction) drops the transfer at once; a body read to its end gives
// its connection back for reuse. Not for use by two threads at once.
class Response {
 public:
  Response() = default;
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int Status() const { return status_; }
  const Headers& Header() const { return headers_; }
  // The Content-Length, or -1 when the server did not give one.
  int64_t ContentLength() const { return contentLength_; }
  const std::string& Url() const { return url_; }

  // Reads the next bytes of the body into buf: how many (at least 1 unless
  // buf is empty), 0 at the end. Blocks until some bytes arrive, the body
  // ends, ctx ends or the request's own context ends; a context's end gives an
  // error wrapping its reason (ctx alone leaves the transfer usable; the
  // request's context ending drops it).
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf);
  Result<size_t> Read(const Context& ctx, std::span<char> buf);
  Result<size_t> Read(const Context& ctx, std::span<std::byte> buf);
  // Reads under the request's context only.
  Result<size_t> Read(std::span<uint8_t> buf);

  // Reads up to max bytes (less only at the end of the body).
  Result<std::string> ReadUpTo(const Context& ctx, size_t max);

  // Drops the transfer (and its connection, unless the body was read to the
  // end). Safe to call more than once.
  void Close();

 private:
  friend class Client;
  std::unique_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  Headers headers_;
  int64_t contentLength_ = -1;
  std::string url_;
};

// Safe for use by many threads at once.
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes idle connections; live Responses keep working until closed.
  ~Client();

  // Sends req and waits for the answer's headers (any status). Fails with an
  // error wrapping ctx's reason when ctx ends first; the request's context
  // also bounds the later reads of the body.
  Result<Response> Do(const Context& ctx, const Request& req);
  Result<Response> Get(const Context& ctx, std::string url);

  // Closes every idle connection now.
  void CloseIdle();

  const ClientOptions& Options() const;

 private:
  std::shared_ptr<detail::Pool> pool_;
};

// Sentinels.
inline const Error ErrNoVerifier = NewError("https refused: no certificate check was given");
inline const Error ErrNoCertificate = NewError("the server presented no certificate");
inline const Error ErrClosed = NewError("response body closed");
inline const Error ErrHandshakeTimeout = NewError("TLS handshake timeout");

}  // namespace qk::net
