// The HTTP client on libcurl.
//
// Design: a client owns up to maxConnections "slots", each a curl multi handle
// with one easy handle and a connection cache of one. A request takes a free
// slot (most recently used first, so sequential requests reuse the same
// keep-alive connection) and drives it from the calling thread; the response's
// Read drives it further from the reading thread. A context's end calls
// curl_multi_wakeup, which breaks curl_multi_poll at once. The body goes straight
// from curl's write callback into the caller's buffer; when that buffer is full
// the transfer is paused (CURL_WRITEFUNC_PAUSE) so nothing piles up, apart from
// at most one chunk (<= CURL_MAX_WRITE_SIZE) kept as a spill.
//
// Connections are made by our own dial (DialTCP limits, or the caller's dial
// function) in CURLOPT_OPENSOCKETFUNCTION and handed to curl as already
// connected. TLS peers are judged by the caller's verify hook, installed as the
// OpenSSL certificate verification of each connection's SSL_CTX, so a refused
// certificate aborts the handshake before any request byte is written; a
// CURLOPT_PREREQFUNCTION check refuses any TLS connection that the hook has not
// accepted (fail closed).
#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "base/semaphore.h"
#include "net/sockaddr_dial.h"
#include "net/stream_bridge.h"
#include "platform/socket_api.h"

namespace qk::net {
namespace detail {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the certificate check of one TLS connection needs. It is owned by the
// connection's SSL_CTX (through that context's ex_data), so it lives exactly
// as long as the connection, which a pool keeps far longer than the request
// that happened to make it.
struct TlsCheck {
  VerifyFunc verify;
  std::mutex mu;
  std::optional<Error> err;  // why the last handshake was refused
};

void freeTlsCheck(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<TlsCheck>*>(ptr);
}

// OpenSSL ex_data slots: per SSL_CTX its TlsCheck; per SSL the mark that the
// verify hook accepted this connection.
int sslCtxIndex() {
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeTlsCheck);
  return idx;
}
int sslIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}
char kVerifiedMark;

// ASCII only, as header names and URL schemes are.
bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// One connection's worth of curl: a multi handle holding at most one idle
// connection, and the easy handle that runs on it.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Clock::time_point lastUsed{};

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  }
  ~Slot() {
    // The easy handle is never attached here; cleaning the multi closes its
    // cached connection.
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

class Pool {
 public:
  explicit Pool(ClientOptions o) : opts(std::move(o)), sem_(std::max(1, opts.maxConnections)) {
    if (opts.maxConnections < 1) opts.maxConnections = 1;
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (janitor_.joinable()) janitor_.join();
  }

  // A slot for one request, after waiting for a permit.
  Result<std::unique_ptr<Slot>> Take(const Context& ctx) {
    QK_TRY(sem_.Acquire(ctx));
    std::lock_guard lock(mu_);
    pruneLocked(Clock::now());
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
    return std::make_unique<Slot>();
  }

  // Gives a slot back (its connection, if any, stays cached for reuse).
  void Give(std::unique_ptr<Slot> slot) {
    if (slot) {
      slot->lastUsed = Clock::now();
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(slot));
      if (!janitor_.joinable() && !stop_) janitor_ = std::thread([this] { janitor(); });
    }
    cv_.notify_all();
    sem_.Release();
  }

  void CloseIdle() {
    std::vector<std::unique_ptr<Slot>> drop;
    {
      std::lock_guard lock(mu_);
      drop.swap(idle_);
    }
  }

  ClientOptions opts;

 private:
  void pruneLocked(Clock::time_point now) {
    std::erase_if(idle_, [&](const std::unique_ptr<Slot>& s) { return now - s->lastUsed >= opts.idleTimeout; });
  }

  // Closes connections that stayed idle for idleTimeout.
  void janitor() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      pruneLocked(Clock::now());
      if (idle_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto oldest = std::min_element(idle_.begin(), idle_.end(),
                                     [](const auto& a, const auto& b) { return a->lastUsed < b->lastUsed; })
                        ->get()
                        ->lastUsed;
      cv_.wait_until(lock, oldest + opts.idleTimeout);
    }
  }

  Semaphore sem_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Slot>> idle_;  // most recently used last
  std::thread janitor_;
  bool stop_ = false;
};

// One request in flight, from Do to the end of its body or Close.
class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot, const Context& ctx, const Request& req)
      : pool_(std::move(pool)),
        slot_(std::move(slot)),
        ctx_(ctx),
        method_(req.method),
        url_(req.url),
        body_(req.body) {}

  ~Transfer() { Finish(); }

  Result<void> Start(const Request& req, bool https) {
    https_ = https;
    CURL* e = slot_->easy;
    const ClientOptions& o = pool_->opts;
    curl_easy_reset(e);
    errbuf_[0] = 0;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_USERAGENT, o.userAgent.c_str());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<size_t>(o.receiveBuffer, 16384, 10 << 20)));
    // Idle connections: never reused after idleTimeout (the pool also closes them).
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>((o.idleTimeout.count() + 999) / 1000));
    // Connect phase: our dial has its own limit and the handshake its own (see
    // handshake_deadline_); curl's limit for both together is only a backstop.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((o.dialOptions.connectTimeout + o.handshakeTimeout).count()));

    // Method and body.
    if (method_ == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (method_ != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    if (!body_.empty() || method_ == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    }

    // Header fields: the caller's, no Expect: 100-continue, never Accept-Encoding.
    for (const auto& [k, v] : req.headers) {
      if (equalFold(k, "Accept-Encoding")) continue;
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headersList_ = curl_slist_append(headersList_, line.c_str());
    }
    headersList_ = curl_slist_append(headersList_, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headersList_);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    // Dialling: always ours. With a dial function curl must not resolve the
    // URL's host; point it at a literal it never uses.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSockopt);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
    for (const auto& s : o.connectTo) connectTo_ = curl_slist_append(connectTo_, s.c_str());
    if (o.dial) connectTo_ = curl_slist_append(connectTo_, "::127.0.0.1:");
    if (connectTo_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_);
    for (const auto& s : o.resolve) resolve_ = curl_slist_append(resolve_, s.c_str());
    if (resolve_) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);
    if (o.dial) {
      auto addr = dialAddress();
      if (!addr) return Fail(addr.error());
      dialAddress_ = *addr;
    }

    // TLS: our hook decides; no session reuse so every connection is checked.
    if (https) {
      curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslCtx);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    }
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

    CURLM* m = slot_->multi;
    reg_ = ctx_.OnDone([m] { curl_multi_wakeup(m); });
    if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK) {
      return Fail(Errorf("{} \"{}\": {}", method_, url_, curl_multi_strerror(mc)));
    }
    attached_ = true;
    return {};
  }

  // Drives until the answer's header block is complete or the transfer ends.
  Result<void> AwaitHeaders() {
    auto r = drive(ctx_, [this] { return headersDone_ || done_; });
    if (!r) return r;
    if (done_ && result_ != CURLE_OK) {
      auto err = transferError();
      Finish();
      return Fail(err);
    }
    if (!headersDone_) {
      auto err = Errorf("{} \"{}\": the server sent no answer", method_, url_);
      Finish();
      return Fail(err);
    }
    return {};
  }

  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) {
    if (failed_) return Fail(*failed_);
    if (eof_) return size_t{0};
    if (!attached_) return Fail(Errorf("{} \"{}\": {}", method_, url_, Wrap(ErrClosed)));
    if (buf.empty()) return size_t{0};
    if (spillOff_ < spill_.size()) {
      size_t n = std::min(buf.size(), spill_.size() - spillOff_);
      std::memcpy(buf.data(), spill_.data() + spillOff_, n);
      spillOff_ += n;
      if (spillOff_ == spill_.size()) spill_.clear(), spillOff_ = 0;
      return n;
    }
    out_ = buf.data();
    outRoom_ = buf.size();
    outLen_ = 0;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);  // may deliver into out_ at once
    }
    auto r = drive(ctx, [this] { return outLen_ > 0 || done_; });
    size_t got = outLen_;
    out_ = nullptr;
    outRoom_ = outLen_ = 0;
    if (got > 0) return got;
    if (!r) return Fail(r.error());
    if (done_) {
      if (result_ == CURLE_OK) {
        eof_ = true;
        Finish();
        return size_t{0};
      }
      failed_ = transferError();
      Finish();
      return Fail(*failed_);
    }
    return size_t{0};  // not reached: Drive returns only when done or data came
  }

  Result<size_t> ReadOwn(std::span<uint8_t> buf) { return Read(ctx_, buf); }

  // Detaches the transfer (dropping its connection when unfinished) and gives
  // the slot back. Idempotent.
  void Finish() {
    reg_.Stop();
    if (slot_) {
      if (attached_) curl_multi_remove_handle(slot_->multi, slot_->easy);
      attached_ = false;
      curl_easy_reset(slot_->easy);  // drops pointers into this object
      pool_->Give(std::move(slot_));
    }
    curl_slist_free_all(headersList_);
    curl_slist_free_all(connectTo_);
    curl_slist_free_all(resolve_);
    headersList_ = connectTo_ = resolve_ = nullptr;
  }

  void MarkClosed() {
    if (!failed_ && !eof_) failed_ = Errorf("{} \"{}\": {}", method_, url_, Wrap(ErrClosed));
    Finish();
  }

  int Status() const { return status_; }
  Headers& ResponseHeaders() { return headers_; }
  int64_t ContentLength() const {
    curl_off_t cl = -1;
    if (!slot_) return -1;
    if (curl_easy_getinfo(slot_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) != CURLE_OK) {
      return -1;
    }
    return cl;
  }

 private:
  // Runs curl until stop() holds, the transfer ends, or a context ends.
  template <class Pred>
  Result<void> drive(const Context& ctx, Pred stop) {
    CURLM* m = slot_->multi;
    Registration reg;
    bool ownCtx = true;
    if (&ctx != &ctx_) {
      ownCtx = false;
      reg = ctx.OnDone([m] { curl_multi_wakeup(m); });
    }
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (stop() || done_) return {};
      if (mc != CURLM_OK) {
        failed_ = Errorf("{} \"{}\": {}", method_, url_, curl_multi_strerror(mc));
        Finish();
        return Fail(*failed_);
      }
      if (auto e = ctx_.Err()) {
        // The request's own context ended: the transfer is dropped.
        failed_ = Errorf("{} \"{}\": {}", method_, url_, Wrap(*e));
        Finish();
        return Fail(*failed_);
      }
      if (!ownCtx) {
        if (auto e = ctx.Err()) return Fail(Errorf("{} \"{}\": {}", method_, url_, Wrap(*e)));
      }
      int waitMs =
          static_cast<int>(std::clamp<int64_t>(pool_->opts.pollLimit.count(), 1, std::numeric_limits<int>::max()));
      if (handshakeDeadline_) {
        auto remaining = *handshakeDeadline_ - Clock::now();
        if (remaining <= Clock::duration::zero()) {
          failed_ = Errorf("{} \"{}\": {}", method_, url_, Wrap(ErrHandshakeTimeout));
          Finish();
          return Fail(*failed_);
        }
        waitMs = static_cast<int>(
            std::min<int64_t>(waitMs, std::chrono::ceil<std::chrono::milliseconds>(remaining).count()));
      }
      int numfds = 0;
      curl_multi_poll(m, nullptr, 0, waitMs, &numfds);
    }
  }

  Error transferError() {
    if (!verifyErr_ && tlsCheck_) {
      std::lock_guard lock(tlsCheck_->mu);
      verifyErr_ = tlsCheck_->err;
    }
    if (verifyErr_) return Errorf("{} \"{}\": {}", method_, url_, Wrap(*verifyErr_));
    if (auto e = ctx_.Err()) return Errorf("{} \"{}\": {}", method_, url_, Wrap(*e));
    // A relay that gave up waiting for curl's connection explains whatever
    // curl saw of it.
    if (relayTaken_.valid() && relayTaken_.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
        !relayTaken_.get()) {
      return Errorf("{} \"{}\": {}", method_, url_, Wrap(relayTaken_.get().error()));
    }
    if (dialErr_ && (result_ == CURLE_COULDNT_CONNECT || result_ == CURLE_OPERATION_TIMEDOUT)) {
      return Errorf("{} \"{}\": {}", method_, url_, Wrap(*dialErr_));
    }
    std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    return Errorf("{} \"{}\": {}", method_, url_, detail);
  }

  // The dial address for a dial function: the URL's host and port.
  Result<std::string> dialAddress() {
    CURLU* u = curl_url();
    std::string out;
    char* host = nullptr;
    char* port = nullptr;
    char* zone = nullptr;
    bool ok = curl_url_set(u, CURLUPART_URL, url_.c_str(), 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
      std::string h = host;
      if (curl_url_get(u, CURLUPART_ZONEID, &zone, 0) == CURLUE_OK && zone && !h.empty() && h.back() == ']') {
        h = h.substr(0, h.size() - 1) + "%" + zone + "]";
      }
      out = h + ":" + port;
    }
    curl_free(host);
    curl_free(port);
    curl_free(zone);
    curl_url_cleanup(u);
    if (!ok) return Fail(Errorf("{} \"{}\": malformed URL", method_, url_));
    return out;
  }

  // --- curl callbacks -------------------------------------------------------

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    std::string_view line(data, len);
    if (t->headersDone_) return len;  // trailers
    std::string_view body = trim(line);
    if (line.starts_with("HTTP/")) {
      t->headers_.Clear();
      auto sp = line.find(' ');
      t->status_ = 0;
      if (sp != std::string_view::npos && sp + 4 <= line.size()) {
        for (size_t i = sp + 1; i < sp + 4; i++) {
          char c = line[i];
          if (c < '0' || c > '9') break;
          t->status_ = t->status_ * 10 + (c - '0');
        }
      }
      return len;
    }
    if (body.empty()) {
      // The end of a header block; an informational answer (1xx) is followed
      // by the real one.
      if (t->status_ >= 200 || t->status_ < 100) t->headersDone_ = true;
      return len;
    }
    auto colon = body.find(':');
    if (colon != std::string_view::npos) {
      t->headers_.Add(std::string(trim(body.substr(0, colon))), std::string(trim(body.substr(colon + 1))));
    }
    return len;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    t->headersDone_ = true;
    if (len == 0) return 0;
    if (t->outLen_ >= t->outRoom_ || t->spillOff_ < t->spill_.size()) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t k = std::min(len, t->outRoom_ - t->outLen_);
    std::memcpy(t->out_ + t->outLen_, data, k);
    t->outLen_ += k;
    if (k < len) {
      t->spill_.assign(reinterpret_cast<uint8_t*>(data) + k, reinterpret_cast<uint8_t*>(data) + len);
      t->spillOff_ = 0;
    }
    return len;
  }

  static curl_socket_t onOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(p);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const ClientOptions& o = t->pool_->opts;
    Result<Fd> fd = Fail(NewError("no dial"));
    try {
      if (o.dial) {
        fd = o.dial(t->ctx_, "tcp", t->dialAddress_);
      } else {
        char ip[INET6_ADDRSTRLEN] = "?";
        uint16_t port = 0;
        if (addr->family == AF_INET) {
          auto* sa = reinterpret_cast<const sockaddr_in*>(&addr->addr);
          inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
          port = ntohs(sa->sin_port);
        } else if (addr->family == AF_INET6) {
          auto* sa = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
          inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof ip);
          port = ntohs(sa->sin6_port);
        }
        fd = ConnectAddr(t->ctx_, addr->family, &addr->addr, addr->addrlen, JoinHostPort(ip, port), o.dialOptions,
                         Clock::now() + o.dialOptions.connectTimeout);
      }
    } catch (const std::exception& ex) {
      fd = Fail(Errorf("dial {}: {}", t->dialAddress_, ex.what()));
    }
    Result<ForCurl> handed = fd ? PrepareForCurl(std::move(*fd)) : Fail(fd.error());
    if (!handed) {
      t->dialErr_ = handed.error();
      return CURL_SOCKET_BAD;
    }
    t->curlConnects_ = handed->connectTo.has_value();
    t->relayTaken_ = handed->taken;
    if (handed->connectTo) {
      std::memcpy(&addr->addr, &*handed->connectTo, sizeof *handed->connectTo);
      addr->family = AF_INET;
      addr->protocol = IPPROTO_TCP;
      addr->addrlen = sizeof *handed->connectTo;
    }
    platform::SocketHandle s = handed->socket.Release();
    (void)platform::SetNonBlocking(s, true);
    t->dialErr_.reset();
    if (t->https_) t->handshakeDeadline_ = Clock::now() + o.handshakeTimeout;
    return s;
  }

  static int onSockopt(void* p, curl_socket_t, curlsocktype) {
    return static_cast<Transfer*>(p)->curlConnects_ ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ALREADY_CONNECTED;
  }

  static CURLcode onSslCtx(CURL*, void* sslctx, void* p) {
    auto* t = static_cast<Transfer*>(p);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    auto check = std::make_shared<TlsCheck>();
    check->verify = t->pool_->opts.verify;
    t->tlsCheck_ = check;
    // The check is handed to OpenSSL with an owner of its own, never a pointer
    // to this request.
    if (!SSL_CTX_set_ex_data(ctx, sslCtxIndex(), new std::shared_ptr<TlsCheck>(check))) return CURLE_SSL_CERTPROBLEM;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &Transfer::onCertVerify, check.get());
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A renegotiation would run the check again in the middle of a body,
    // with a certificate nobody looks at after the first: refuse it.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    return CURLE_OK;
  }

  // Replaces OpenSSL's chain verification: runs once per handshake, before the
  // handshake completes and so before any request byte is written.
  static int onCertVerify(X509_STORE_CTX* store, void* p) {
    auto* check = static_cast<TlsCheck*>(p);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    std::optional<Error> err;
    if (!leaf) {
      err = ErrNoCertificate;
    } else {
      int n = i2d_X509(leaf, nullptr);
      std::vector<uint8_t> der(n > 0 ? n : 0);
      uint8_t* w = der.data();
      if (n <= 0 || i2d_X509(leaf, &w) != n) {
        err = NewError("cannot encode the server's certificate");
      } else if (!check->verify) {
        err = ErrNoVerifier;
      } else {
        try {
          if (auto r = check->verify(der); !r) err = r.error();
        } catch (const std::exception& ex) {
          err = Errorf("certificate check failed: {}", ex.what());
        }
      }
    }
    if (err) {
      std::lock_guard lock(check->mu);
      check->err = err;
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl) SSL_set_ex_data(ssl, sslIndex(), &kVerifiedMark);
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }

  // Just before the request is sent, on new and reused connections alike.
  static int onPrereq(void* p, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(p);
    t->handshakeDeadline_.reset();
    if (!t->https_) return CURL_PREREQFUNC_OK;
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(t->slot_->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL || !info->internals ||
        SSL_get_ex_data(static_cast<SSL*>(info->internals), sslIndex()) != &kVerifiedMark) {
      if (!t->verifyErr_) t->verifyErr_ = NewError("the TLS connection was not checked; refusing to use it");
      return CURL_PREREQFUNC_ABORT;
    }
    // Only now has the peer proven that it holds the certificate's key: the
    // handshake is complete.
    if (const auto& seen = t->pool_->opts.onHandshake) {
      auto* ssl = static_cast<SSL*>(info->internals);
      if (X509* cert = SSL_get1_peer_certificate(ssl)) {
        int n = i2d_X509(cert, nullptr);
        std::vector<uint8_t> der(n > 0 ? static_cast<size_t>(n) : 0);
        uint8_t* w = der.data();
        if (n > 0 && i2d_X509(cert, &w) == n) seen(der);
        X509_free(cert);
      }
    }
    return CURL_PREREQFUNC_OK;
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Slot> slot_;
  Context ctx_;
  Registration reg_;
  std::string method_, url_, body_;
  bool https_ = false;
  std::string dialAddress_;
  bool curlConnects_ = false;                    // the socket handed to curl is for curl to connect
  std::shared_future<Result<void>> relayTaken_;  // the relay's wait for that connection
  curl_slist* headersList_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};

  bool attached_ = false;
  bool headersDone_ = false;
  bool done_ = false;
  bool eof_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  Headers headers_;
  std::optional<Error> verifyErr_, dialErr_, failed_;
  std::shared_ptr<TlsCheck> tlsCheck_;  // of the connection this transfer made, if it made one
  // Set when our dial hands curl a socket for a TLS connection, cleared when
  // the connection is ready for the request: the handshake limit.
  std::optional<Clock::time_point> handshakeDeadline_;

  uint8_t* out_ = nullptr;
  size_t outRoom_ = 0, outLen_ = 0;
  std::vector<uint8_t> spill_;
  size_t spillOff_ = 0;
};

}  // namespace detail

VerifyFunc ObserveOnly(std::function<void(std::span<const uint8_t>)> seen) {
  return [seen = std::move(seen)](std::span<const uint8_t> der) -> Result<void> {
    if (der.empty()) return Fail(ErrNoCertificate);
    if (seen) seen(der);
    return {};
  };
}

// --- Headers ---------------------------------------------------------------

std::optional<std::string_view> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (detail::equalFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (detail::equalFold(k, name)) out.emplace_back(v);
  }
  return out;
}

// --- Response --------------------------------------------------------------

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    Close();
    transfer_ = std::move(o.transfer_);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    contentLength_ = o.contentLength_;
    url_ = std::move(o.url_);
  }
  return *this;
}
Response::~Response() { Close(); }

Result<size_t> Response::Read(const Context& ctx, std::span<uint8_t> buf) {
  if (!transfer_) return Fail(Errorf("\"{}\": {}", url_, Wrap(ErrClosed)));
  return transfer_->Read(ctx, buf);
}
Result<size_t> Response::Read(const Context& ctx, std::span<char> b) {
  return Read(ctx, std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()));
}
Result<size_t> Response::Read(const Context& ctx, std::span<std::byte> b) {
  return Read(ctx, std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()));
}
Result<size_t> Response::Read(std::span<uint8_t> b) {
  if (!transfer_) return Fail(Errorf("\"{}\": {}", url_, Wrap(ErrClosed)));
  return transfer_->ReadOwn(b);
}

Result<std::string> Response::ReadUpTo(const Context& ctx, size_t max) {
  std::string out;
  size_t chunk = 64 * 1024;
  while (out.size() < max) {
    size_t want = std::min(chunk, max - out.size());
    size_t at = out.size();
    out.resize(at + want);
    auto n = Read(ctx, std::span<char>(out.data() + at, want));
    if (!n) return Fail(n.error());
    out.resize(at + *n);
    if (*n == 0) break;
  }
  return out;
}

void Response::Close() {
  if (transfer_) {
    transfer_->MarkClosed();
    transfer_.reset();
  }
}

// --- Client ----------------------------------------------------------------

Client::Client(ClientOptions opts) : pool_(std::make_shared<detail::Pool>(std::move(opts))) { detail::globalInit(); }
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() {
  if (pool_) pool_->CloseIdle();
}

Result<Response> Client::Do(const Context& ctx, const Request& req) {
  bool https;
  std::string_view url = req.url;
  if (detail::equalFold(url.substr(0, 8), "https://")) {
    https = true;
  } else if (detail::equalFold(url.substr(0, 7), "http://")) {
    https = false;
  } else {
    return Fail(Errorf("{} \"{}\": unsupported protocol scheme", req.method, req.url));
  }
  if (https && !pool_->opts.verify) return Fail(Errorf("{} \"{}\": {}", req.method, req.url, Wrap(ErrNoVerifier)));
  if (auto e = ctx.Err()) return Fail(Errorf("{} \"{}\": {}", req.method, req.url, Wrap(*e)));

  auto slot = pool_->Take(ctx);
  if (!slot) return Fail(Errorf("{} \"{}\": {}", req.method, req.url, Wrap(slot.error())));
  auto t = std::make_unique<detail::Transfer>(pool_, std::move(*slot), ctx, req);
  QK_TRY(t->Start(req, https));
  QK_TRY(t->AwaitHeaders());

  Response resp;
  resp.status_ = t->Status();
  resp.headers_ = std::move(t->ResponseHeaders());
  resp.contentLength_ = t->ContentLength();
  resp.url_ = req.url;
  resp.transfer_ = std::move(t);
  return resp;
}

Result<Response> Client::Get(const Context& ctx, std::string url) {
  Request r;
  r.url = std::move(url);
  return Do(ctx, r);
}

void Client::CloseIdle() { pool_->CloseIdle(); }

const ClientOptions& Client::Options() const { return pool_->opts; }

}  // namespace qk::net
