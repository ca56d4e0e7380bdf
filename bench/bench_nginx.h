// A local HTTPS server for benchmarks: nginx on 127.0.0.1 with a fresh
// self-signed certificate, started as a child process in a folder the caller
// owns. The caller gives what goes inside the server block (a root, locations).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace qk::bench {

inline int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

// A port the kernel just handed out; nginx takes it a moment later.
inline int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The first line a shell command prints, without its newline; empty on failure.
inline std::string FirstLine(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char line[512] = {};
  bool got = std::fgets(line, sizeof line, p) != nullptr;
  int rc = ::pclose(p);
  if (!got || rc != 0) return "";
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class Nginx {
 public:
  // Writes a certificate, a key and nginx.conf into dir and starts nginx
  // there; server_body goes into the server block as it is. Waits until
  // nginx answers over TLS. With netns, nginx runs in that network namespace
  // and listens on host:port there (port 0: a free one on this side).
  static std::optional<Nginx> Start(const std::filesystem::path& dir, std::string_view serverBody,
                                    std::string host = "127.0.0.1", std::string netns = "", int port = 0) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    fs::create_directories(dir / "tmp");
    if (Run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=bench "
                        "-days 2 -keyout {0}/key.pem -out {0}/cert.pem >/dev/null 2>&1",
                        dir.string())) != 0) {
      fmt::print(stderr, "openssl failed\n");
      return std::nullopt;
    }
    Nginx n;
    n.dir_ = dir;
    n.host_ = host;
    n.port_ = port ? port : FreePort();
    {
      std::ofstream conf(dir / "nginx.conf");
      // Over TLS nginx copies files through its own buffers; large ones keep
      // it from being the slower end of the pipe.
      conf << fmt::format(R"(worker_processes 1;
daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/tmp;
  proxy_temp_path {0}/tmp;
  fastcgi_temp_path {0}/tmp;
  uwsgi_temp_path {0}/tmp;
  scgi_temp_path {0}/tmp;
  default_type application/octet-stream;
  sendfile off;
  output_buffers 2 1m;
  ssl_buffer_size 16k;
  server {{
    listen {3}:{1} ssl;
    ssl_certificate {0}/cert.pem;
    ssl_certificate_key {0}/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
{2}
  }}
}}
)",
                          dir.string(), n.port_, serverBody, n.host_);
    }
    n.pid_ = fork();
    if (n.pid_ == 0 && !netns.empty()) {
      // ip netns exec runs nginx in place of itself: the pid stays nginx's.
      execl("/usr/sbin/ip", "ip", "netns", "exec", netns.c_str(), "/usr/sbin/nginx", "-e", (dir / "error.log").c_str(),
            "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (n.pid_ == 0) {
      execl("/usr/sbin/nginx", "nginx", "-e", (dir / "error.log").c_str(), "-p", dir.c_str(), "-c",
            (dir / "nginx.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Any HTTP answer, even a 404, means the TLS side is up.
    for (int i = 0; i < 100; i++) {
      if (Run(fmt::format("curl -sk -o /dev/null --max-time 1 {}", n.URL("/"))) == 0) return n;
      std::this_thread::sleep_for(50ms);
    }
    fmt::print(stderr, "nginx did not come up; see {}\n", (dir / "error.log").string());
    n.Stop();
    return std::nullopt;
  }

  Nginx(Nginx&& o) noexcept : dir_(std::move(o.dir_)), host_(std::move(o.host_)), port_(o.port_), pid_(o.pid_) {
    o.pid_ = -1;
  }
  Nginx& operator=(Nginx&&) = delete;
  ~Nginx() { Stop(); }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string Addr() const { return fmt::format("{}:{}", host_, port_); }
  std::string URL(std::string_view path) const { return fmt::format("https://{}:{}{}", host_, port_, path); }
  std::filesystem::path Cert() const { return dir_ / "cert.pem"; }

  // SHA-256 of the certificate's DER as 64 lower-case hex digits: what a
  // client pins. Empty when openssl fails.
  std::string Fingerprint() const {
    std::string line = FirstLine(fmt::format("openssl x509 -in '{}' -outform DER | sha256sum", Cert().string()));
    return line.size() >= 64 ? line.substr(0, 64) : "";
  }

 private:
  Nginx() = default;
  std::filesystem::path dir_;
  std::string host_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qk::bench
