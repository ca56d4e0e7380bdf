// A pooled connection outlives the request that opened it, so a server that
// asks to renegotiate later must be refused: a second handshake would run the
// certificate check in the middle of someone else's request. The server here
// is OpenSSL itself (Python's cannot renegotiate), limited to TLS 1.2, the
// last version that has renegotiation at all.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "platform/socket_api.h"

namespace qk::net {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A self-signed P-256 certificate made in memory.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::vector<uint8_t> der;

  Identity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("reneg"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    int n = i2d_X509(cert, nullptr);
    der.resize(n > 0 ? static_cast<size_t>(n) : 0);
    uint8_t* w = der.data();
    i2d_X509(cert, &w);
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
};

// Serves "hello" over TLS 1.2 on 127.0.0.1. On the first connection it
// answers the first request, then, once the second request has arrived, asks
// the client to renegotiate and watches what the client does.
class RenegotiatingServer {
 public:
  explicit RenegotiatingServer(const Identity& id) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx_.get(), id.cert);
    SSL_CTX_use_PrivateKey(ctx_.get(), id.key);
    SSL_CTX_set_client_hello_cb(ctx_.get(), &RenegotiatingServer::onHello, this);
    // A renegotiation that resumed the session would skip the certificate,
    // and with it the client's check that this test is about.
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_NO_TICKET);
    if (auto s = platform::OpenSocket(AF_INET, SOCK_STREAM, 0)) fd_ = Fd(*s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd_ || ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.Get(), 8) != 0 ||
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RenegotiatingServer() { Stop(); }

  // Stops accepting and waits for the connection being served to end.
  void Stop() {
    // Closing (on Windows) or shutting down (on Linux) the listener ends
    // the accept it waits in.
    platform::ShutdownSocket(fd_.Get());
#ifdef _WIN32
    if (thread_.joinable()) fd_.Reset();
#endif
    if (thread_.joinable()) thread_.join();
  }

  int port = 0;
  std::atomic<int> connections{0};
  std::atomic<int> hellos{0};      // ClientHellos, renegotiations included
  std::atomic<bool> asked{false};  // the HelloRequest went out
  std::atomic<bool> refused{false};
  std::atomic<bool> renegotiated{false};

 private:
  static int onHello(SSL*, int*, void* arg) {
    auto* self = static_cast<RenegotiatingServer*>(arg);
    ++self->hellos;
    ++self->connectionHellos_;
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  void serve() {
    for (;;) {
      auto accepted = platform::AcceptSocket(fd_.Get());
      if (!accepted) return;
      Fd c(*accepted);
      const int n = ++connections;
      connectionHellos_ = 0;
      // Bounds every read, so a client that hangs cannot hang the test.
#ifdef _WIN32
      DWORD limit = 2000;
#else
      timeval limit{2, 0};
#endif
      ::setsockopt(c.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
      std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
      SSL_set_app_data(ssl.get(), this);
      SSL_set_fd(ssl.get(), static_cast<int>(c.Get()));
      if (SSL_accept(ssl.get()) == 1) connection(ssl.get(), n == 1);
    }
  }

  // Reads one request's head; false when the connection ended or failed.
  static bool readRequest(SSL* ssl) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) return false;
      head.append(buf, static_cast<size_t>(r));
    }
    return true;
  }

  static bool answer(SSL* ssl) {
    static constexpr std::string_view kHello = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello\n";
    return SSL_write(ssl, kHello.data(), static_cast<int>(kHello.size())) == static_cast<int>(kHello.size());
  }

  void connection(SSL* ssl, bool first) {
    for (int request = 1; readRequest(ssl); ++request) {
      if (first && request == 2) {
        ERR_clear_error();
        if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return;
        asked = true;
        // A client that goes along sends its ClientHello, which the next read
        // takes through the second handshake; one that refuses sends the
        // no_renegotiation alert, which fails the read.
        char buf[64];
        for (int tries = 0; tries < 5 && !refused && !renegotiated; ++tries) {
          if (SSL_read(ssl, buf, sizeof buf) <= 0 && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_NO_RENEGOTIATION) {
            refused = true;
          }
          if (connectionHellos_ >= 2 && SSL_is_init_finished(ssl)) renegotiated = true;
        }
        if (!renegotiated) return;
      }
      if (!answer(ssl)) return;
    }
  }

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  int connectionHellos_ = 0;  // on the server's thread only
  Fd fd_;
  std::thread thread_;
};

TEST(HttpClient, APooledConnectionRefusesRenegotiationAndChecksOnlyRealHandshakes) {
  Identity id;
  RenegotiatingServer srv(id);
  ASSERT_NE(srv.port, 0);

  std::atomic<int> checks{0};
  ClientOptions o;
  o.verify = [&, want = id.der](std::span<const uint8_t> der) -> Result<void> {
    ++checks;
    if (!std::equal(der.begin(), der.end(), want.begin(), want.end())) return Fail(NewError("not the pinned key"));
    return {};
  };
  Client c(o);
  const std::string url = fmt::format("https://127.0.0.1:{}/hello", srv.port);

  // The first request opens the connection; its transfer is gone once the
  // body has been read, and the connection waits in the pool.
  {
    auto r = c.Get(Background(), url);
    ASSERT_TRUE(r) << r.error().Text();
    auto body = r->ReadUpTo(Background(), 64);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, "hello\n");
  }
  EXPECT_EQ(checks, 1);

  // The second request reuses that connection and meets the server's request
  // to renegotiate. Whether it then fails or the client tries a fresh
  // connection is curl's business; a second handshake on the old connection
  // must never happen (under ASan, a check owned by the first request would
  // show here as a use after free).
  {
    auto r = c.Get(Background(), url);
    if (r) (void)r->ReadUpTo(Background(), 64);
  }
  c.CloseIdle();
  srv.Stop();
  EXPECT_TRUE(srv.asked);
  EXPECT_TRUE(srv.refused);
  EXPECT_FALSE(srv.renegotiated);
  // One check per connection's own handshake, none for a renegotiation.
  EXPECT_EQ(checks, srv.connections.load());
  EXPECT_EQ(srv.hellos, srv.connections.load());
}

}  // namespace
}  // namespace qk::net
