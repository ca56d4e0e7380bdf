/*
 * Talks to a paired phone over HTTPS. Each call builds a request with the bearer token and an
 * escaped query and sends it through one shared HTTP client. A failing status becomes the phone's
 * own error through readError. JSON calls go through callJson, which bounds the call with a
 * timeout, reads one JSON value with readValue and decodes it. Open returns a Body that streams
 * the resource under a stall watch. New pins the phone's fingerprint; Observe accepts any
 * certificate and reports the fingerprint of the latest handshake along with the phone's info.
 */
#include "phone/client.h"

#include <mutex>

#include <fmt/format.h>

#include "base/quote.h"
#include "pairing/fingerprint.h"
#include "pairing/tls.h"
#include "phone/content_range.h"
#include "phone/timer.h"
#include "protocol/error.h"
#include "protocol/json.h"
#include "protocol/json_scan.h"
#include "protocol/rules.h"

namespace qk::phone {
namespace {

// 16 << 20 is 16 MiB; readValue reads at most one byte more than this to tell that an answer
// overflows.
constexpr size_t kMaxAnswer = 16 << 20;  // a JSON answer
// 64 << 10 is 64 KiB, the most of an error body that readError keeps.
constexpr size_t kMaxError = 64 << 10;   // an error body

bool success(int status) { return status >= 200 && status <= 299; }

// A form-encoded query key or value: unreserved characters stay, a space
// becomes "+", everything else %XX.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Each byte is escaped on its own, in upper-case hex: for example "a/b c" becomes "a%2Fb+c",
      // and a two-byte UTF-8 character becomes two %XX groups.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The phone's error from a failed answer: its body when it names a code, the
// status's code otherwise. A read that fails keeps what it got so far.
Error readError(net::Response& resp) {
  protocol::Error err{.status = resp.Status()};
  std::string body;
  uint8_t buf[8192];
  while (body.size() < kMaxError) {
    // Each read is capped by the room left under kMaxError, so body never grows past 64 KiB.
    size_t want = std::min(sizeof buf, kMaxError - body.size());
    auto n = resp.Read(std::span<uint8_t>(buf, want));
    // A failed read and the end of the body both stop the loop; whatever arrived is still decoded.
    if (!n || *n == 0) break;
    body.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (auto decoded = protocol::Decode<protocol::Error>(body)) {
    err.code = decoded->code;
    err.message = decoded->message;
  }
  // When the body is not a protocol error, or names no code, the code comes from the HTTP status.
  if (err.code.empty()) err.code = protocol::CodeForStatus(err.status);
  resp.Close();
  return err.ToError();
}

// The answer's first JSON value, as a ValueScanner keeps it, from at most
// MaxAnswer bytes. Reading stops at the end of that value, so a phone that
// keeps the body open after it is not waited for; a value that is too deep or
// malformed is refused as soon as its bytes show it; and bytes under keys no
// record reads are never held.
Result<std::string> readValue(const Context& ctx, net::Response& resp) {
  // kept holds only what the scanner keeps, not the raw body.
  std::string kept;
  protocol::ValueScanner scan;
  std::vector<char> piece(64 << 10);
  size_t total = 0;
  while (scan.Current() == protocol::ValueScanner::State::kMore) {
    // One byte past the cap tells an answer that ends there from a longer one.
    const size_t want = std::min(piece.size(), kMaxAnswer + 1 - total);
    auto n = resp.Read(ctx, std::span<char>(piece.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      // The body ended before the scanner reached a verdict; Finish settles the state that is
      // checked after the loop.
      scan.Finish();
      break;
    }
    total += *n;
    if (total > kMaxAnswer) return Fail(Errorf("the answer is longer than {} bytes", kMaxAnswer));
    scan.Feed(std::string_view(piece.data(), *n), kept);
  }
  // Any state other than kDone is refused with the scanner's own reason.
  if (scan.Current() != protocol::ValueScanner::State::kDone) return Fail(NewError(scan.Why()));
  return kept;
}

Result<std::string> assetPath(std::string_view id, std::initializer_list<std::string_view> parts) {
  if (!protocol::ValidID(id)) return Fail(Errorf("malformed asset id {}", Quote(id)));
  std::string path = "/v1/assets/";
  path += id;
  // Each part follows a "/": <id> with {"res", rid, "sha256"} gives
  // /v1/assets/<id>/res/<rid>/sha256.
  for (std::string_view p : parts) path.append("/").append(p);
  return path;
}

net::ClientOptions httpOptions(net::DialFunc dial, net::VerifyFunc verify, const Options& opts,
                               std::function<void(std::span<const uint8_t>)> onHandshake) {
  net::ClientOptions o;
  o.onHandshake = std::move(onHandshake);
  o.dial = std::move(dial);
  o.dialOptions = opts.dial;
  o.verify = std::move(verify);
  o.handshakeTimeout = opts.handshakeLimit;
  o.maxConnections = opts.maxConnections;
  o.idleTimeout = opts.idleTimeout;
  return o;
}

Result<void> checkRid(std::string_view rid) {
  if (!protocol::ValidRID(rid)) return Fail(Errorf("malformed resource id {}", Quote(rid)));
  return {};
}

}  // namespace

// The HTTP client is built once here from the options and callbacks, and every call shares it.
Client::Client(std::string addr, std::string fingerprint, std::string token, net::DialFunc dial, net::VerifyFunc verify,
               const Options& opts, std::function<void(std::span<const uint8_t>)> onHandshake)
    : addr_(std::move(addr)),
      fingerprint_(std::move(fingerprint)),
      token_(std::move(token)),
      opts_(opts),
      http_(httpOptions(std::move(dial), std::move(verify), opts, std::move(onHandshake))) {}

Client New(std::string addr, std::string fingerprint, std::string token, net::DialFunc dial, const Options& opts) {
  // The pin is made from a copy of fingerprint before the original is moved into the client; the
  // order matters.
  net::VerifyFunc verify = pairing::PinnedTLS(fingerprint);
  return Client(std::move(addr), std::move(fingerprint), std::move(token), std::move(dial), std::move(verify), opts);
}

Observation Observe(const Context& ctx, std::string addr, std::string token, net::DialFunc dial, const Options& opts) {
  // Handshakes may run on several threads; the latest one wins.
  struct Seen {
    std::mutex mu;
    std::string fingerprint;
  };
  auto seen = std::make_shared<Seen>();
  // Any certificate is let through the check, but only one whose handshake
  // then completed, its key proven, is reported.
  net::VerifyFunc verify = pairing::ObservingTLS([](const std::string&) {});
  // The callback holds seen through a shared_ptr, so it stays valid for a handshake thread even
  // after Observe returns.
  auto handshake = [seen](std::span<const uint8_t> der) {
    std::string fp = pairing::Fingerprint(der);
    std::lock_guard lock(seen->mu);
    seen->fingerprint = std::move(fp);
  };
  // The fingerprint is empty because this client pins nothing; verify is the observing check.
  Client c(std::move(addr), "", std::move(token), std::move(dial), std::move(verify), opts, std::move(handshake));
  // The fingerprint is read only after this call and Close, so it reflects the call's handshakes;
  // if none completed it stays empty.
  Observation observed{.info = c.callJson<protocol::Info>(ctx, opts.callLimit, "GET", "/v1/info", {}, std::nullopt),
                       .fingerprint = ""};
  c.Close();
  // Read under the lock, because a handshake thread may still be writing.
  std::lock_guard lock(seen->mu);
  observed.fingerprint = seen->fingerprint;
  return observed;
}

std::string Client::url(std::string_view path, const Query& query) const {
  std::string u = fmt::format("https://{}{}", addr_, path);
  char sep = '?';
  for (const auto& [k, v] : query) {
    u.push_back(sep);
    u += queryEscape(k);
    u.push_back('=');
    u += queryEscape(v);
    sep = '&';
  }
  return u;
}

net::Request Client::newRequest(std::string_view method, std::string_view path, const Query& query,
                                std::optional<std::string> body) const {
  net::Request req;
  req.method = method;
  req.url = url(path, query);
  if (body) {
    req.body = std::move(*body);
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  }
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  return req;
}

template <class Out>
Result<Out> Client::callJson(const Context& ctx, std::chrono::milliseconds limit, std::string_view method,
                             std::string_view path, const Query& query, std::optional<std::string> body) const {
  // call carries the timeout, and release cancels it. The guard runs release on every return path,
  // including the early returns from QK_TRY.
  auto [call, release] = WithTimeout(ctx, limit);
  struct Release {
    Canceler c;
    ~Release() { c(); }
  } guard{release};
  net::Response resp = QK_TRY(http_.Do(call, newRequest(method, path, query, std::move(body))));
  // A status outside 2xx is read as the phone's error and never decoded as Out.
  if (!success(resp.Status())) return Fail(readError(resp));
  auto text = readValue(call, resp);
  // The response is closed as soon as one value is read, whether or not the phone sent more.
  resp.Close();
  if (!text) return Fail(Errorf("unreadable answer from {}: {}", path, Wrap(text.error())));
  auto decoded = protocol::DecodeKept<Out>(*text);
  if (!decoded) return Fail(Errorf("unreadable answer from {}: {}", path, Wrap(decoded.error())));
  return std::move(*decoded);
}

Result<protocol::Info> Client::Info(const Context& ctx) const {
  return callJson<protocol::Info>(ctx, opts_.callLimit, "GET", "/v1/info", {}, std::nullopt);
}

Result<protocol::AssetPage> Client::Assets(const Context& ctx, std::string_view after, int64_t limit) const {
  Query q{{"limit", fmt::format("{}", limit)}};
  // On the first page after is empty and is left out of the query.
  if (!after.empty()) q.emplace("after", after);
  return callJson<protocol::AssetPage>(ctx, opts_.callLimit, "GET", "/v1/assets", q, std::nullopt);
}

Result<net::Response> Client::Thumb(const Context& ctx, std::string_view id, int64_t px) const {
  std::string path = QK_TRY(assetPath(id, {"thumb"}));
  net::Response resp = QK_TRY(http_.Do(ctx, newRequest("GET", path, {{"px", fmt::format("{}", px)}}, std::nullopt)));
  // Only 200 counts here, not any 2xx; on success the response goes back unread for the caller to
  // stream.
  if (resp.Status() != 200) return Fail(readError(resp));
  return resp;
}

Result<std::string> Client::SHA256(const Context& ctx, std::string_view id, std::string_view rid) const {
  // The resource id is checked before the asset id, so a bad rid is reported even when the id is
  // also malformed.
  QK_TRY(checkRid(rid));
  std::string path = QK_TRY(assetPath(id, {"res", rid, "sha256"}));
  auto hash = QK_TRY(callJson<protocol::HashResponse>(ctx, opts_.hashLimit, "GET", path, {}, std::nullopt));
  // The phone's hash must have the protocol's form before it is handed on.
  if (!protocol::ValidSHA(hash.sha256)) {
    return Fail(Errorf("the phone answered a malformed hash {}", Quote(hash.sha256)));
  }
  return hash.sha256;
}

Result<protocol::DeleteResponse> Client::Delete(const Context& ctx, std::vector<protocol::DeleteItem> items) const {
  std::string body = protocol::Encode(protocol::DeleteRequest{.items = std::move(items)});
  return callJson<protocol::DeleteResponse>(ctx, opts_.deleteLimit, "POST", "/v1/delete", {}, std::move(body));
}

Result<Body> Client::Open(const Context& ctx, std::string_view id, std::string_view rid, int64_t from) const {
  QK_TRY(checkRid(rid));
  std::string path = QK_TRY(assetPath(id, {"res", rid}));
  // request can be cancelled with a cause. The same canceler goes to the answer timer, to every
  // failure path and to the Body.
  auto [request, cancel] = WithCancelCause(ctx);
  net::Request req = newRequest("GET", path, {}, std::nullopt);
  // From 0 sends no Range header and asks for the whole file; from 1000 sends "bytes=1000-".
  if (from > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", from));

  // The answer's headers must come within the answer limit; the body's reads
  // are watched by the stall limit instead.
  Timer answer(opts_.answerLimit, [cancel = cancel] { cancel.Cancel(ErrStopped); });
  // The answer timer runs only while Do waits for the headers, and it is stopped before any status
  // is examined.
  auto sent = http_.Do(request, req);
  answer.Stop();
  if (!sent) {
    cancel();
    // A timeout shows up as ErrStopped in the request's cause, and it is returned bare instead of
    // Do's own error.
    if (Is(request.Err(), ErrStopped)) return Fail(ErrStopped);
    return Fail(sent.error());
  }
  net::Response resp = std::move(*sent);

  int64_t start = 0, total = -1;
  switch (resp.Status()) {
    case 200:
      // The whole file, whatever was asked: the caller starts over.
      total = resp.ContentLength();
      break;
    case 206: {
      std::string header(resp.Header().Get("Content-Range"));
      auto range = parseContentRange(header);
      // A 206 must start exactly at the byte asked for: a request from 1000 that gets "bytes 0-…"
      // back is refused.
      if (!range || range->first != from) {
        resp.Close();
        cancel();
        return Fail(Errorf("the phone answered range {} to a request from byte {}", Quote(header), from));
      }
      start = range->first;
      total = range->size;
      break;
    }
    default: {
      // readError closes the response itself, so only the request still needs cancelling.
      Error err = readError(resp);
      cancel();
      return Fail(err);
    }
  }
  // The ETag is copied out before resp is moved into the Body.
  std::string etag(resp.Header().Get("ETag"));
  // From here the Body owns the response and the canceler, and its Close releases the request.
  Body body(std::move(resp), request, cancel, opts_.stallLimit);
  body.start = start;
  body.total = total;
  body.etag = std::move(etag);
  return body;
}

void Client::Close() const { http_.CloseIdle(); }

// Pairing posts through callJson from pair.cpp.
template Result<protocol::PairResponse> Client::callJson<protocol::PairResponse>(const Context&,
                                                                                 std::chrono::milliseconds,
                                                                                 std::string_view, std::string_view,
                                                                                 const Query&,
                                                                                 std::optional<std::string>) const;

}  // namespace qk::phone
