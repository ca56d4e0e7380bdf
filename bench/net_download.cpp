// Benchmark of downloading: one large file over HTTPS from a local nginx,
// through qk::net::Client and through the phone client's Open (pinned, with
// its stall watch) into a reused buffer, against `curl -k -o /dev/null` on the
// same server in the same run. Reports throughput and peak RSS.
//
//   net_download [--size MiB] [--rounds N] [--buffer KiB]
//
// Not a test: it prints figures and exits 0 unless something broke.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

#include "bench_nginx.h"
#include "net/http_client.h"
#include "phone/client.h"

namespace fs = std::filesystem;
using qk::bench::Run;
using namespace std::chrono_literals;

namespace {

long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long currentRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void makeFile(const fs::path& p, uint64_t size) {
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

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMib = 1024;
  int rounds = 3;
  size_t bufferKib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") sizeMib = std::stoull(argv[i + 1]);
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (a == "--buffer") bufferKib = std::stoull(argv[i + 1]);
  }
  uint64_t size = sizeMib << 20;

  fs::path dir = fs::temp_directory_path() / fmt::format("qk-net-bench-{}", getpid());
  // Laid out as a phone serves a resource, so the phone client's own Open
  // (pinned TLS, range handling, stall watch) is what gets measured.
  fs::path res = dir / "www" / "v1" / "assets" / "BIG1" / "res";
  fs::create_directories(res);
  makeFile(res / "video", size);
  auto nginx = qk::bench::Nginx::Start(dir, fmt::format("    root {}/www;", dir.string()));
  if (!nginx) return 1;
  std::string url = nginx->URL("/v1/assets/BIG1/res/video");

  qk::net::ClientOptions opts;
  opts.verify = qk::net::ObserveOnly(nullptr);
  qk::net::Client client(opts);
  qk::phone::Client phone = qk::phone::New(nginx->Addr(), nginx->Fingerprint(), "bench-token");
  std::vector<uint8_t> buf(bufferKib << 10);
  long rssBefore = currentRssKiB();

  // One download by each way; bytes per second, or nullopt after saying why.
  auto byCurl = [&]() -> std::optional<double> {
    auto t0 = std::chrono::steady_clock::now();
    int rc = Run(fmt::format("curl -sk --http1.1 -o /dev/null {}", url));
    if (rc != 0) {
      fmt::print(stderr, "curl failed: {}\n", rc);
      return std::nullopt;
    }
    return size / seconds(std::chrono::steady_clock::now() - t0) / (1 << 20);
  };
  auto drain = [&](auto& body, auto t0) -> std::optional<double> {
    uint64_t got = 0;
    for (;;) {
      auto n = body.Read(std::span<uint8_t>(buf));
      if (!n) {
        fmt::print(stderr, "read: {}\n", n.error().Text());
        return std::nullopt;
      }
      if (*n == 0) break;
      got += *n;
    }
    if (got != size) {
      fmt::print(stderr, "got {} bytes of {}\n", got, size);
      return std::nullopt;
    }
    return size / seconds(std::chrono::steady_clock::now() - t0) / (1 << 20);
  };
  auto byNet = [&]() -> std::optional<double> {
    auto t0 = std::chrono::steady_clock::now();
    auto resp = client.Get(qk::Background(), url);
    if (!resp) {
      fmt::print(stderr, "get: {}\n", resp.error().Text());
      return std::nullopt;
    }
    return drain(*resp, t0);
  };
  auto byPhone = [&]() -> std::optional<double> {
    auto t0 = std::chrono::steady_clock::now();
    auto body = phone.Open(qk::Background(), "BIG1", "video", 0);
    if (!body) {
      fmt::print(stderr, "open: {}\n", body.error().Text());
      return std::nullopt;
    }
    return drain(*body, t0);
  };

  std::vector<double> theirs, nets, ours;
  bool ok = true;
  for (int r = 0; r < rounds && ok; r++) {
    auto c = byCurl();
    auto n = c ? byNet() : std::nullopt;
    auto p = n ? byPhone() : std::nullopt;
    if (!p) {
      ok = false;
      break;
    }
    theirs.push_back(*c);
    nets.push_back(*n);
    ours.push_back(*p);
    fmt::print("round {}: curl {:.0f} MiB/s, qk::net {:.0f} MiB/s, phone::Client::Open {:.0f} MiB/s\n", r + 1, *c, *n,
               *p);
  }

  nginx->Stop();
  fs::remove_all(dir);
  if (!ok || ours.empty()) return 1;

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double medTheirs = median(theirs), medNet = median(nets), medOurs = median(ours);
  fmt::print("net_download: {} MiB file, {} KiB read buffer, {} rounds\n", sizeMib, bufferKib, rounds);
  fmt::print("  curl -o /dev/null       median {:.0f} MiB/s\n", medTheirs);
  fmt::print("  qk::net::Client         median {:.0f} MiB/s ({:.1f} % of curl)\n", medNet, 100 * medNet / medTheirs);
  fmt::print("  phone::Client::Open     median {:.0f} MiB/s ({:.1f} % of curl)\n", medOurs, 100 * medOurs / medTheirs);
  fmt::print("  RSS                     {} KiB before downloads, {} KiB peak\n", rssBefore, peakRssKiB());
  return 0;
}
