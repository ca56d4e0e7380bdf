// Benchmark of the net module: one large file over HTTPS from a local nginx,
// through qk::net::Client into a reused buffer, against `curl -k -o /dev/null`
// on the same server in the same run. Reports throughput and peak RSS.
//
//   net_download [--size MiB] [--rounds N] [--buffer KiB]
//
// Not a test: it prints figures and exits 0 unless something broke.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/http_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long CurrentRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int FreePort() {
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

int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

void MakeFile(const fs::path& p, uint64_t size) {
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  std::ofstream f(p, std::ios::binary);
  for (uint64_t done = 0; done < size; done += block.size()) {
    // Vary each block a little so nothing along the way can dedupe it.
    std::memcpy(block.data(), &done, sizeof done);
    f.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
  }
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mib = 1024;
  int rounds = 3;
  size_t buffer_kib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") size_mib = std::stoull(argv[i + 1]);
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (a == "--buffer") buffer_kib = std::stoull(argv[i + 1]);
  }
  uint64_t size = size_mib << 20;

  fs::path dir = fs::temp_directory_path() / fmt::format("qk-net-bench-{}", getpid());
  fs::create_directories(dir / "www");
  MakeFile(dir / "www" / "big.bin", size);
  if (Run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=bench "
                      "-days 2 -keyout {0}/key.pem -out {0}/cert.pem >/dev/null 2>&1",
                      dir.string())) != 0) {
    fmt::print(stderr, "openssl failed\n");
    return 1;
  }
  int port = FreePort();
  {
    std::ofstream conf(dir / "nginx.conf");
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
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {0}/cert.pem;
    ssl_certificate_key {0}/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root {0}/www;
  }}
}}
)",
                        dir.string(), port);
  }
  fs::create_directories(dir / "tmp");
  pid_t nginx = fork();
  if (nginx == 0) {
    execl("/usr/sbin/nginx", "nginx", "-e", (dir / "error.log").c_str(), "-p", dir.c_str(), "-c",
          (dir / "nginx.conf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string url = fmt::format("https://127.0.0.1:{}/big.bin", port);
  // Wait for nginx.
  for (int i = 0; i < 100; i++) {
    if (Run(fmt::format("curl -sk -o /dev/null --max-time 1 -r 0-0 {}", url)) == 0) break;
    std::this_thread::sleep_for(50ms);
  }

  qk::net::ClientOptions opts;
  opts.verify = qk::net::ObserveOnly(nullptr);
  qk::net::Client client(opts);
  std::vector<uint8_t> buf(buffer_kib << 10);
  long rss_before = CurrentRssKiB();

  std::vector<double> ours, theirs;
  bool ok = true;
  for (int r = 0; r < rounds; r++) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = Run(fmt::format("curl -sk --http1.1 -o /dev/null {}", url));
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
      fmt::print(stderr, "curl failed: {}\n", rc);
      ok = false;
      break;
    }
    theirs.push_back(size / Seconds(t1 - t0) / (1 << 20));

    t0 = std::chrono::steady_clock::now();
    auto resp = client.Get(qk::Background(), url);
    if (!resp) {
      fmt::print(stderr, "get: {}\n", resp.error().Text());
      ok = false;
      break;
    }
    uint64_t got = 0;
    for (;;) {
      auto n = resp->Read(qk::Background(), std::span<uint8_t>(buf));
      if (!n) {
        fmt::print(stderr, "read: {}\n", n.error().Text());
        ok = false;
        break;
      }
      if (*n == 0) break;
      got += *n;
    }
    t1 = std::chrono::steady_clock::now();
    if (got != size) {
      fmt::print(stderr, "got {} bytes of {}\n", got, size);
      ok = false;
      break;
    }
    ours.push_back(size / Seconds(t1 - t0) / (1 << 20));
    fmt::print("round {}: curl {:.0f} MiB/s, qk::net {:.0f} MiB/s\n", r + 1, theirs.back(), ours.back());
  }

  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  fs::remove_all(dir);
  if (!ok || ours.empty()) return 1;

  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  double med_ours = ours[ours.size() / 2], med_theirs = theirs[theirs.size() / 2];
  fmt::print("net_download: {} MiB file, {} KiB read buffer, {} rounds\n", size_mib, buffer_kib, rounds);
  fmt::print("  curl -o /dev/null  median {:.0f} MiB/s (best {:.0f})\n", med_theirs, theirs.back());
  fmt::print("  qk::net::Client    median {:.0f} MiB/s (best {:.0f})\n", med_ours, ours.back());
  fmt::print("  ratio              {:.1f} % of curl (median), {:.1f} % (best)\n", 100 * med_ours / med_theirs,
             100 * ours.back() / theirs.back());
  fmt::print("  RSS                {} KiB before downloads, {} KiB peak\n", rss_before, PeakRssKiB());
  return 0;
}
