// Test helper: runs src/net/testdata/test_server.py (a ChildProcess) and reads
// its counters.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "support/child_process.h"

namespace qk::net::testing {

// A QK_SOURCE_DIR that is set but empty still wins over QK_NET_SOURCE_DIR, which makes the script
// path start at "/src".
inline std::string SourceDir() {
  const char* d = std::getenv("QK_SOURCE_DIR");
  return d ? d : QK_NET_SOURCE_DIR;
}

// Starts the script under python3 and reads its ports and certificate from the first line it
// prints. The counters are read and reset through plain HTTP to the control port. The destructor
// stops the child.
class TestServer {
 public:
  // extra: further arguments for the script ("--plain", "--file", path…).
  explicit TestServer(std::vector<std::string> extra = {}) : child_("/usr/bin/python3", scriptAnd(std::move(extra))) {
    // Its first line: the ports and the certificate, as JSON.
    std::string s = child_.Line(std::chrono::seconds(30));
    // An empty line within 30 seconds counts as a failed start; the child's stderr, collected by
    // Stop, goes into the exception.
    if (s.empty()) throw std::runtime_error("test server did not start: " + child_.Stop().err);
    // field throws when a key is missing, so "port" and "control" are required, while "cert" is
    // optional.
    port = field(s, "port");
    control = field(s, "control");
    std::smatch m;
    // Without a "cert" entry, certPath and certDer stay empty.
    if (std::regex_search(s, m, std::regex("\"cert\": \"([^\"]*)\""))) certPath = m[1];
    if (!certPath.empty()) certDer = readDer(certPath);
  }
  ~TestServer() { (void)child_.Stop(); }

  std::string Url(std::string_view path, bool https = true) const {
    return fmt::format("{}://127.0.0.1:{}{}", https ? "https" : "http", port, path);
  }

  // The counters of the server (see test_server.py).
  std::map<std::string, long> Stats() const { return callControl("GET", "/stats"); }
  // The parsed counters are discarded.
  void Reset() const { callControl("POST", "/reset"); }
  // Lets every request held at /gate go on, and later ones through at once.
  void OpenGate() const { callControl("POST", "/open"); }

  int port = 0, control = 0;
  std::string certPath;
  // The DER bytes of the PEM file, in the same form that a verify callback receives.
  std::vector<uint8_t> certDer;

 private:
  // The script path goes first, so python3 sees it before the extra arguments.
  static std::vector<std::string> scriptAnd(std::vector<std::string> extra) {
    extra.insert(extra.begin(), SourceDir() + "/src/net/testdata/test_server.py");
    return extra;
  }

  // The key is put into the regex as it stands and needs exactly one space after the colon, so
  // {"port": 8443} gives 8443.
  static int field(const std::string& s, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(s, m, std::regex("\"" + key + "\": (\\d+)"))) throw std::runtime_error("no " + key);
    return std::stoi(m[1]);
  }

  // Each call uses a fresh Client with default options and does not check the status. It collects
  // every "name": integer pair in the first MiB of the body, and a later duplicate overwrites an
  // earlier one.
  std::map<std::string, long> callControl(const char* method, std::string_view path) const {
    Client c;
    Request r;
    r.method = method;
    r.url = fmt::format("http://127.0.0.1:{}{}", control, path);
    auto resp = c.Do(Background(), r);
    if (!resp) throw std::runtime_error(resp.error().Text());
    auto body = resp->ReadUpTo(Background(), 1 << 20);
    if (!body) throw std::runtime_error(body.error().Text());
    std::map<std::string, long> out;
    std::regex re("\"(\\w+)\": (-?\\d+)");
    for (auto it = std::sregex_iterator(body->begin(), body->end(), re); it != std::sregex_iterator(); ++it) {
      out[(*it)[1]] = std::stol((*it)[2]);
    }
    return out;
  }

  // Only the first PEM certificate is read. The first i2d_X509 call sizes the buffer, and the
  // second fills it and advances p.
  static std::vector<uint8_t> readDer(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) throw std::runtime_error("no cert");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!x) throw std::runtime_error("bad cert");
    int n = i2d_X509(x, nullptr);
    std::vector<uint8_t> der(n);
    uint8_t* p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    return der;
  }

  test::ChildProcess child_;
};

}  // namespace qk::net::testing
