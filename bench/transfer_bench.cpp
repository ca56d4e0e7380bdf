// Benchmark of the transfer engine: verified, flushed, recorded copies from a
// local HTTPS server standing in for the phone, against curl saving the same
// files to the same disk followed by `sha256sum -c` over them, and curl alone.
//
//   transfer_bench [--big-mib N] [--files N] [--file-kib N] [--rounds N]
//                  [--dir PATH] [--src PATH] [--flush-mib N] [--flush-files N]
//                  [--window N] [--hash-aside-mib N] [--link-mbit N --delay-ms N]
//
// --window: assets in flight at once (the job's pipeline; 1 = one after the
// other, as before it overlapped them). --hash-aside-mib: files from this size
// on are hashed on a second thread (0: none). --link-mbit: the phone sits behind a
// link of that rate with --delay-ms on every answer, made with tc (tbf and
// netem) in the network rig's phone namespace; run it under
// `tests/rig/rig.sh run -- transfer_bench --link-mbit 800 --delay-ms 8 ...`.
//
// Two sets: one big file (--big-mib, default 1024; 0 skips it) and many small
// ones (--files of --file-kib, default 1,000 of 2,048 KiB; 0 files skips them).
// Every run gets a fresh destination and store folder under --dir, which must
// be on the disk being measured (default: build, relative to the working
// folder). The served files go under --src (default /dev/shm), so that making
// them does not leave gigabytes of writeback on that disk while it is timed.
//
// nginx plays the phone: a resource is a static file, its hash a static JSON
// file, both found by a regular expression over the request path. nginx
// ignores the bearer token.
//
// Each engine run happens in a child process (this program again, with
// --child), so its peak memory is its own. Not a test: it prints figures and
// exits 0 unless something broke.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/sha256.h"
#include "bench_nginx.h"
#include "cpu_meter.h"
#include "delay_proxy.h"
#include "phone/client.h"
#include "protocol/records.h"
#include "store/store.h"
#include "transfer/engine.h"
#include "transfer/pipeline.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using qk::bench::Run;

namespace {

constexpr const char* kRid = "orig";
constexpr const char* kDevice = "bench-phone-7d1e";

double secondsIn(steady_clock::duration d) { return duration<double>(d).count(); }
double mb(uint64_t bytes) { return bytes / 1e6; }

long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t k = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, k, key) == 0 && line.size() > k && line[k] == ':') return std::atol(line.c_str() + k + 1);
  }
  return -1;
}

std::string loadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One set of files as the phone would list them.
struct Set {
  std::string label;   // "a" or "b"
  std::string prefix;  // asset ids are prefix-00000, prefix-00001, …
  int count = 0;
  uint64_t size = 0;

  std::string ID(int i) const { return fmt::format("{}-{:05d}", prefix, i); }
  uint64_t Bytes() const { return static_cast<uint64_t>(count) * size; }

  qk::protocol::Asset Asset(int i) const {
    const bool video = size >= (64u << 20);
    // Spread over the months of a year, as a real library would be.
    int month = 1 + i % 12, day = 1 + i % 28;
    std::string when = fmt::format("2024-{:02d}-{:02d}T09:{:02d}:{:02d}Z", month, day, i / 60 % 60, i % 60);
    qk::protocol::Asset a;
    a.id = ID(i);
    a.kind = video ? "video" : "photo";
    a.created = when;
    a.modified = when;
    a.width = 4032;
    a.height = 3024;
    if (video) a.duration = 600.0;
    a.resources.push_back({.rid = kRid,
                           .name = fmt::format(fmt::runtime(video ? "VID_{:04d}.MOV" : "IMG_{:04d}.JPG"), i),
                           .mime = video ? "video/quicktime" : "image/jpeg",
                           .size = static_cast<int64_t>(size)});
    return a;
  }
};

// Writes the set's files under src/files, their hashes as the phone's JSON
// under src/sums, and a `sha256sum -c` list naming the files as curl saves them.
bool generate(const fs::path& src, const Set& set) {
  fs::create_directories(src / "files");
  fs::create_directories(src / "sums");
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(0x5eed ^ std::hash<std::string>{}(set.prefix));
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  std::ofstream check(src / fmt::format("check-{}.txt", set.label));
  for (int i = 0; i < set.count; ++i) {
    std::string name = fmt::format("{}.{}", set.ID(i), kRid);
    std::ofstream f(src / "files" / name, std::ios::binary);
    qk::Sha256 digest;
    for (uint64_t done = 0; done < set.size; done += block.size()) {
      // Stamp every block with its file and offset so that no two blocks of
      // the whole benchmark are the same.
      uint64_t stamp[2] = {static_cast<uint64_t>(i), done};
      std::memcpy(block.data(), stamp, sizeof stamp);
      size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), set.size - done));
      f.write(block.data(), static_cast<std::streamsize>(n));
      digest.Update(std::string_view(block.data(), n));
    }
    if (!f) return false;
    std::string sum = digest.HexSum();
    std::ofstream(src / "sums" / (name + ".json")) << fmt::format(R"({{"sha256":"{}"}})", sum);
    check << sum << "  " << name << "\n";
  }
  return static_cast<bool>(check);
}

// ---------------------------------------------------------------------------
// The engine's side, in a child process.

struct ChildArgs {
  std::string addr, fingerprint, dest, store;
  Set set;
  size_t window = qk::transfer::PipelineOptions{}.window;
  int64_t hashAsideMib = 8;
};

int runChild(const ChildArgs& a) {
  long rssStart = statusKiB("VmRSS");
  auto store = qk::store::Store::Open(a.store);
  if (!store) {
    fmt::print(stderr, "store: {}\n", store.error().Text());
    return 1;
  }
  auto client = std::make_shared<const qk::phone::Client>(
      qk::phone::New(a.addr, a.fingerprint, "bench-token-not-checked", {}, {}));
  fs::create_directories(a.dest);  // the engine makes only what lies below it
  qk::transfer::EngineOptions opts;
  opts.hashAsideFrom = a.hashAsideMib > 0 ? a.hashAsideMib << 20 : INT64_MAX;
  qk::transfer::Engine engine(client, **store, kDevice, a.dest, opts);

  // Where each file's time goes, from the engine's own progress reports:
  // until its first bytes are written (folders, partial file, request);
  // receiving (TLS, write, hash); from the last bytes to "verifying" (the
  // flush of the partial file); from there to "safe" (the phone's hash,
  // the move into place with the folder's flush, the history record).
  struct Marks {
    steady_clock::time_point first, last, verifying, safe;
    bool seenFirst = false;
  } m;
  double tOpen = 0, tRecv = 0, tFlush = 0, tFinish = 0;
  engine.onProgress = [&m](const qk::transfer::Progress& p) {
    auto now = steady_clock::now();
    if (p.phase == qk::transfer::Phase::kReceiving) {
      if (!m.seenFirst) m.first = now, m.seenFirst = true;
      m.last = now;
    } else if (p.phase == qk::transfer::Phase::kVerifying) {
      m.verifying = now;
    } else if (p.phase == qk::transfer::Phase::kSafe) {
      m.safe = now;
    }
  };

  std::vector<qk::protocol::Asset> assets;
  assets.reserve(static_cast<size_t>(a.set.count));
  for (int i = 0; i < a.set.count; ++i) assets.push_back(a.set.Asset(i));

  rusage ru0{}, ru1{};
  getrusage(RUSAGE_SELF, &ru0);
  auto t0 = steady_clock::now();
  // The phases of each file only mean something when files do not overlap.
  const bool phases = a.window == 1;
  if (!phases) engine.onProgress = [](const qk::transfer::Progress&) {};
  steady_clock::time_point start;
  bool failed = false;
  qk::transfer::FetchInOrder(
      engine, qk::Background(), assets, 0,
      [&](size_t) {
        m = Marks{};
        start = steady_clock::now();
      },
      [&](size_t i, std::vector<qk::transfer::FetchResult> results) {
        for (const auto& r : results) {
          if (r.status != qk::transfer::Status::kSafe) {
            fmt::print(stderr, "{}: {} {}\n", assets[i].id, qk::transfer::StatusName(r.status),
                       r.err ? r.err->Text() : "");
            failed = true;
            return false;
          }
        }
        if (phases) {
          tOpen += secondsIn(m.first - start);
          tRecv += secondsIn(m.last - m.first);
          tFlush += secondsIn(m.verifying - m.last);
          tFinish += secondsIn(m.safe - m.verifying);
        }
        return true;
      },
      {.window = a.window});
  if (failed) return 1;
  double secs = secondsIn(steady_clock::now() - t0);
  getrusage(RUSAGE_SELF, &ru1);
  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
  };
  long hwm = statusKiB("VmHWM");

  // The phone's hash request on its own, to split the last phase above.
  double tHash = 0;
  int hashCalls = std::min(a.set.count, 200);
  auto h0 = steady_clock::now();
  for (int i = 0; i < hashCalls; ++i) {
    if (!client->SHA256(qk::Background(), a.set.ID(i), kRid)) return 1;
  }
  if (hashCalls > 0) tHash = secondsIn(steady_clock::now() - h0) / hashCalls;

  if (auto r = (*store)->Close(); !r) {
    fmt::print(stderr, "store close: {}\n", r.error().Text());
    return 1;
  }
  const double sys = (ru1.ru_stime.tv_sec - ru0.ru_stime.tv_sec) + (ru1.ru_stime.tv_usec - ru0.ru_stime.tv_usec) / 1e6;
  fmt::print("{} {} {} {} {} {} {} {} {} {} {}\n", secs, cpu(ru1) - cpu(ru0), sys, hwm, rssStart, tOpen, tRecv, tFlush,
             tFinish, tHash, a.set.count);
  return 0;
}

struct EngineRun {
  double secs = 0, cpu = 0, sys = 0;  // cpu counts sys, the kernel's share
  long hwmKib = 0, rssStartKib = 0;
  double open = 0, recv = 0, flush = 0, finish = 0, hashEach = 0;
};

std::optional<EngineRun> spawnChild(const fs::path& self, const std::string& addr, const std::string& fp,
                                    const fs::path& run, const Set& set, size_t window, int64_t hashAsideMib) {
  std::string cmd = fmt::format(
      "'{}' --child 1 --addr {} --fingerprint {} --dest '{}' --store '{}' --label {} --prefix {} --count {} "
      "--bytes {} --window {} --hash-aside-mib {}",
      self.string(), addr, fp, (run / "dest").string(), (run / "store").string(), set.label, set.prefix, set.count,
      set.size, window, hashAsideMib);
  std::string line = qk::bench::FirstLine(cmd);
  EngineRun e;
  int count = 0;
  if (std::sscanf(line.c_str(), "%lf %lf %lf %ld %ld %lf %lf %lf %lf %lf %d", &e.secs, &e.cpu, &e.sys, &e.hwmKib,
                  &e.rssStartKib, &e.open, &e.recv, &e.flush, &e.finish, &e.hashEach, &count) != 11 ||
      count != set.count) {
    fmt::print(stderr, "engine run failed: {}\n", line);
    return std::nullopt;
  }
  return e;
}

// ---------------------------------------------------------------------------
// curl's side.

struct CurlRun {
  double curl = 0, sha = 0, fsync = 0;  // seconds of each step, one after the other
  double busy = 0;                      // of all cores, while curl ran
};

// cpu gains what curl's step cost (curl, the server and the machine).
std::optional<CurlRun> curlSet(const std::string& addr, const fs::path& src, const fs::path& out, const Set& set,
                               pid_t server, qk::bench::CpuUse& cpu) {
  fs::create_directories(out);
  // One curl for the whole set, so it keeps its connection like the engine.
  fs::path cfg = out.parent_path() / "curl.cfg";
  {
    std::ofstream c(cfg);
    for (int i = 0; i < set.count; ++i) {
      std::string name = fmt::format("{}.{}", set.ID(i), kRid);
      c << fmt::format("url = \"{}\"\noutput = \"{}\"\n",
                       fmt::format("https://{}/v1/assets/{}/res/{}", addr, set.ID(i), kRid), (out / name).string());
    }
  }
  Run("sync");
  CurlRun r;
  auto t0 = steady_clock::now();
  qk::bench::CpuMeter meter(server);
  if (Run(fmt::format("curl -sSk --fail --http1.1 -K '{}'", cfg.string())) != 0) return std::nullopt;
  auto use = meter.Stop();
  auto t1 = steady_clock::now();
  cpu += use;
  r.busy = use.machine / (use.wall * qk::bench::Cores());
  if (Run(fmt::format("cd '{}' && sha256sum --quiet -c '{}'", out.string(),
                      (src / fmt::format("check-{}.txt", set.label)).string())) != 0) {
    return std::nullopt;
  }
  auto t2 = steady_clock::now();
  // coreutils' sync with file names fsyncs each of them: what curl would pay
  // to make its copies as durable as the engine's (folders not included).
  if (Run(fmt::format("cd '{}' && sync -- *", out.string())) != 0) return std::nullopt;
  auto t3 = steady_clock::now();
  r.curl = secondsIn(t1 - t0);
  r.sha = secondsIn(t2 - t1);
  r.fsync = secondsIn(t3 - t2);
  return r;
}

// ---------------------------------------------------------------------------
// The disk's flush speed.

struct Flush {
  double bigMbps = 0, bigWrite = 0, bigFsync = 0;
  double smallPerS = 0;
};

Flush measureFlush(const fs::path& dir, uint64_t mib, int files) {
  Flush f;
  fs::create_directories(dir);
  std::vector<char> block(1 << 20, 'q');
  for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i >> 12);
  Run("sync");
  {
    std::string p = (dir / "big").string();
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto t0 = steady_clock::now();
    for (uint64_t i = 0; i < mib; ++i) {
      std::memcpy(block.data(), &i, sizeof i);
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    }
    auto t1 = steady_clock::now();
    ::fsync(fd);
    auto t2 = steady_clock::now();
    ::close(fd);
    f.bigWrite = secondsIn(t1 - t0);
    f.bigFsync = secondsIn(t2 - t1);
    f.bigMbps = mb(mib << 20) / secondsIn(t2 - t0);
  }
  {
    // A small file made durable the way the engine does it: its data, then
    // the folder that names it.
    fs::path sub = dir / "small";
    fs::create_directories(sub);
    int dfd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto t0 = steady_clock::now();
    for (int i = 0; i < files; ++i) {
      std::string p = (sub / fmt::format("f{:05d}", i)).string();
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::memcpy(block.data(), &i, sizeof i);
      (void)!::write(fd, block.data(), 4096);
      ::fsync(fd);
      ::close(fd);
      ::fsync(dfd);
    }
    double s = secondsIn(steady_clock::now() - t0);
    ::close(dfd);
    f.smallPerS = files / s;
  }
  fs::remove_all(dir);
  return f;
}

// The disk alone making files like a set's durable: each written, flushed,
// and its folder flushed, `window` at once like the engine. Its speed, and
// the machine's CPU per GB for it (the kernel's writeback and journal
// included), which a verified copy pays on top of receiving the bytes.
struct SetFlush {
  double mbps = 0, cpuPerGb = 0;
  int files = 0;
};

SetFlush measureSetFlush(const fs::path& dir, const Set& set, size_t window) {
  SetFlush out;
  // Enough files for a steady figure without writing the whole set again.
  const uint64_t budget = uint64_t{512} << 20;
  out.files = static_cast<int>(std::clamp<uint64_t>(budget / std::max<uint64_t>(set.size, 1), 1, set.count));
  fs::create_directories(dir);
  std::vector<char> block(1 << 20, 'q');
  for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i >> 12);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Run("sync");
  std::atomic<int> next{0};
  qk::bench::CpuMeter meter(0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::max<size_t>(window, 1); ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < out.files;) {
        std::string p = (dir / fmt::format("f{:05d}", i)).string();
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (uint64_t done = 0; done < set.size;) {
          size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), set.size - done));
          if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
          done += n;
        }
        ::fsync(fd);
        ::close(fd);
        ::fsync(dfd);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto use = meter.Stop();
  ::close(dfd);
  const double bytes = static_cast<double>(set.size) * out.files;
  out.mbps = bytes / 1e6 / use.wall;
  out.cpuPerGb = use.machine / (bytes / 1e9);
  fs::remove_all(dir);
  return out;
}

// SHA-256 alone on one core, over bytes already in memory.
double shaMbps() {
  std::vector<uint8_t> block(1 << 20, 0x5a);
  qk::Sha256 digest;
  const int mib = 512;
  auto t0 = steady_clock::now();
  for (int i = 0; i < mib; ++i) digest.Update(std::span<const uint8_t>(block));
  (void)digest.HexSum();
  return mb(uint64_t{mib} << 20) / secondsIn(steady_clock::now() - t0);
}

// The rig's phone namespace (from rig.sh), its end of the link limited to
// mbit with tbf. Empty when the benchmark does not run in the rig. The delay
// of every answer comes from a DelayProxy on the laptop's side, as this
// kernel may lack netem.
std::string shapeLink(int mbit) {
  const char* ns = std::getenv("QK_RIG_PHONE_NS");
  if (!ns || !*ns) return "";
  // tbf needs a bucket larger than the largest (segmentation-offloaded) packet.
  if (Run(fmt::format("ip netns exec {0} tc qdisc replace dev rndis0 root tbf rate {1}mbit burst 512kb latency 100ms",
                      ns, mbit)) != 0) {
    return "";
  }
  return ns;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool onTmpfs(const fs::path& p) {
  struct statfs s {};
  return ::statfs(p.c_str(), &s) == 0 && static_cast<unsigned long>(s.f_type) == TMPFS_MAGIC;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bigMib = 1024, fileKib = 2048, flushMib = 256;
  int files = 1000, rounds = 1, flushFiles = 200, linkMbit = 0, delayMs = 0;
  size_t window = qk::transfer::PipelineOptions{}.window;
  std::string base = "build", srcBase = fs::exists("/dev/shm") ? "/dev/shm" : "";
  ChildArgs child;
  bool isChild = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--big-mib")
      bigMib = std::stoull(v);
    else if (k == "--files")
      files = std::stoi(v);
    else if (k == "--file-kib")
      fileKib = std::stoull(v);
    else if (k == "--rounds")
      rounds = std::max(1, std::stoi(v));
    else if (k == "--dir")
      base = v;
    else if (k == "--src")
      srcBase = v;
    else if (k == "--flush-mib")
      flushMib = std::stoull(v);
    else if (k == "--flush-files")
      flushFiles = std::stoi(v);
    else if (k == "--window")
      window = std::max(1, std::stoi(v)), child.window = window;
    else if (k == "--hash-aside-mib")
      child.hashAsideMib = std::stoll(v);
    else if (k == "--link-mbit")
      linkMbit = std::stoi(v);
    else if (k == "--delay-ms")
      delayMs = std::stoi(v);
    // The child's own arguments.
    else if (k == "--child")
      isChild = true;
    else if (k == "--addr")
      child.addr = v;
    else if (k == "--fingerprint")
      child.fingerprint = v;
    else if (k == "--dest")
      child.dest = v;
    else if (k == "--store")
      child.store = v;
    else if (k == "--label")
      child.set.label = v;
    else if (k == "--prefix")
      child.set.prefix = v;
    else if (k == "--count")
      child.set.count = std::stoi(v);
    else if (k == "--bytes")
      child.set.size = std::stoull(v);
    else {
      fmt::print(stderr, "transfer_bench: unknown flag {}\n", k);
      return 2;
    }
  }
  if (isChild) return runChild(child);

  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path root = fs::absolute(fs::path(base) / fmt::format("qk-transfer-bench-{}", ::getpid()));
  const fs::path src =
      srcBase.empty() ? root / "src" : fs::path(srcBase) / fmt::format("qk-transfer-src-{}", ::getpid());
  fs::create_directories(root);
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(a, ec);
      fs::remove_all(b, ec);
    }
  } cleanup{root, src};

  std::vector<Set> sets;
  if (bigMib > 0) sets.push_back({"a", "BIG", 1, bigMib << 20});
  if (files > 0) sets.push_back({"b", "IMG", files, fileKib << 10});

  fmt::print("transfer_bench: destination disk {}{}; served files in {}; load {}\n", root.string(),
             onTmpfs(root) ? " (tmpfs! figures will not show the disk)" : "", src.string(), loadAvg());
  auto g0 = steady_clock::now();
  for (const auto& s : sets) {
    if (!generate(src, s)) {
      fmt::print(stderr, "transfer_bench: could not write the served files\n");
      return 1;
    }
  }
  fmt::print("  made the served files in {:.1f} s\n", secondsIn(steady_clock::now() - g0));

  // keepalive_requests: the engine asks twice per file (bytes, hash) and
  // curl once; neither should be made to reconnect by nginx's default cap.
  std::string body = fmt::format(R"(    root {0};
    keepalive_requests 100000;
    location ~ "^/v1/assets/(?<id>[A-Za-z0-9._~-]+)/res/(?<rid>[a-z0-9]+)/sha256$" {{
      default_type application/json;
      try_files /sums/$id.$rid.json =404;
    }}
    location ~ "^/v1/assets/(?<id>[A-Za-z0-9._~-]+)/res/(?<rid>[a-z0-9]+)$" {{
      try_files /files/$id.$rid =404;
    }}
    location / {{ return 404; }})",
                                 src.string());
  std::string phoneNs;
  if (linkMbit > 0) {
    phoneNs = shapeLink(linkMbit);
    if (phoneNs.empty()) {
      fmt::print(stderr, "transfer_bench: --link-mbit needs the network rig (tests/rig/rig.sh run -- ...)\n");
      return 1;
    }
    fmt::print("  phone behind a link of {} Mbit/s = {:.0f} MB/s (tbf in {}) with {} ms per answer (a relay)\n",
               linkMbit, linkMbit / 8.0, phoneNs, delayMs);
  }
  auto nginx = phoneNs.empty() ? qk::bench::Nginx::Start(root / "nginx", body)
                               : qk::bench::Nginx::Start(root / "nginx", body, "192.168.42.1", phoneNs, 8443);
  if (!nginx) return 1;
  std::unique_ptr<qk::bench::DelayProxy> relay;
  if (!phoneNs.empty()) {
    relay = std::make_unique<qk::bench::DelayProxy>("192.168.42.1", 8443, std::chrono::milliseconds(delayMs));
  }
  const std::string addr = relay ? relay->Addr() : nginx->Addr();
  const std::string fp = nginx->Fingerprint();
  if (fp.size() != 64) {
    fmt::print(stderr, "transfer_bench: no certificate fingerprint\n");
    return 1;
  }

  Flush flush = measureFlush(root / "flush", flushMib, flushFiles);
  fmt::print(
      "  flush speed: {} MiB written in {:.2f} s + fsync {:.2f} s = {:.0f} MB/s; "
      "4 KiB file + fsync + folder fsync: {:.0f} files/s\n",
      flushMib, flush.bigWrite, flush.bigFsync, flush.bigMbps, flush.smallPerS);

  const double sha = shaMbps();
  const int cores = qk::bench::Cores();
  fmt::print("  SHA-256 alone on one core: {:.0f} MB/s; engine window {}, hashing aside from {} MiB\n", sha, window,
             child.hashAsideMib);

  bool ok = true;
  for (const auto& set : sets) {
    std::vector<double> eng, cOnly, cSha, cShaFsync;
    std::vector<EngineRun> runs;
    qk::bench::CpuUse engCpu, curlCpu;
    const SetFlush setFlush = measureSetFlush(root / "set-flush", set, window);
    const double writePerGb = flush.bigWrite / (mb(flushMib << 20) / 1000);
    fmt::print(
        "  ({}) the disk alone: {} files of {:.1f} MiB, each written and flushed with its folder, {} at once: {:.0f} "
        "MB/s, CPU {:.2f} s per GB (of which writing into the page cache {:.2f})\n",
        set.label, setFlush.files, set.size / 1048576.0, window, setFlush.mbps, setFlush.cpuPerGb, writePerGb);
    for (int r = 0; r < rounds && ok; ++r) {
      // Alternate who goes first, so neither always meets the other's writeback.
      for (int turn = 0; turn < 2 && ok; ++turn) {
        fs::path run = root / fmt::format("{}-{}-{}", set.label, r, turn);
        std::string load = loadAvg();
        if ((turn == 0) == (r % 2 == 0)) {
          Run("sync");
          qk::bench::CpuMeter meter(nginx->Pid());
          auto e = spawnChild(self, addr, fp, run, set, window, child.hashAsideMib);
          if (!e) {
            ok = false;
            break;
          }
          auto use = meter.Stop();
          engCpu += use;
          eng.push_back(mb(set.Bytes()) / e->secs);
          runs.push_back(*e);
          fmt::print(
              "  ({}) round {} engine: {:.1f} s, {:.0f} MB/s, cpu {:.0f} % ({:.0f} % in the kernel), peak RSS {:.1f} "
              "MB; "
              "machine busy {:.0f} % (load {})\n",
              set.label, r + 1, e->secs, eng.back(), 100 * e->cpu / e->secs, 100 * e->sys / e->secs, e->hwmKib / 1024.0,
              100 * use.machine / (use.wall * cores), load);
        } else {
          auto c = curlSet(addr, src, run / "dest", set, nginx->Pid(), curlCpu);
          if (!c) {
            fmt::print(stderr, "transfer_bench: curl or sha256sum failed\n");
            ok = false;
            break;
          }
          cOnly.push_back(mb(set.Bytes()) / c->curl);
          cSha.push_back(mb(set.Bytes()) / (c->curl + c->sha));
          cShaFsync.push_back(mb(set.Bytes()) / (c->curl + c->sha + c->fsync));
          fmt::print(
              "  ({}) round {} curl {:.1f} s (machine busy {:.0f} %) + sha256sum {:.1f} s + fsync {:.1f} s (load {})\n",
              set.label, r + 1, c->curl, 100 * c->busy, c->sha, c->fsync, load);
        }
        std::error_code ec;
        fs::remove_all(run, ec);
      }
    }
    if (!ok) break;

    double e = median(eng), co = median(cOnly), cs = median(cSha), csf = median(cShaFsync);
    fmt::print("({}) {} x {:.1f} MiB = {:.0f} MB, median of {} round(s):\n", set.label, set.count, set.size / 1048576.0,
               mb(set.Bytes()), rounds);
    fmt::print("    engine (verified, flushed, recorded)  {:6.0f} MB/s\n", e);
    fmt::print("    curl + sha256sum -c                   {:6.0f} MB/s   engine is {:.0f} %\n", cs, 100 * e / cs);
    fmt::print("    curl alone                            {:6.0f} MB/s   engine is {:.0f} %\n", co, 100 * e / co);
    fmt::print("    curl + sha256sum -c + fsync each      {:6.0f} MB/s   engine is {:.0f} %\n", csf, 100 * e / csf);
    // The goal: the machine's own limits, measured in this run.
    if (linkMbit > 0) {
      double link = linkMbit / 8.0;
      fmt::print(
          "    limit: the link's rate {:.0f} MB/s; engine / limit = {:.2f} (goal >= 0.9); curl one after the "
          "other / limit = {:.2f}\n",
          link, e / link, co / link);
    } else if (set.count == 1) {
      double limit = std::min({co, flush.bigMbps, sha});
      fmt::print(
          "    limit: min(curl alone {:.0f}, disk write + flush {:.0f}, SHA-256 one core {:.0f}) = {:.0f} MB/s; "
          "engine / limit = {:.2f} (goal >= 0.9)\n",
          co, flush.bigMbps, sha, limit, e / limit);
    } else {
      double limit = std::min(co, flush.bigMbps);
      fmt::print(
          "    limit: min(curl alone {:.0f}, disk write + flush {:.0f}) = {:.0f} MB/s; engine / limit = {:.2f} "
          "(goal >= 0.8)\n",
          co, flush.bigMbps, limit, e / limit);
    }
    // Whether the machine's cores are what stops the engine: the CPU that
    // curl alone (which writes its files too), the server, SHA-256 and the
    // flushes (beyond the writing curl paid already) need per GB, spread over
    // every core, bounds a verified copy from above.
    if (linkMbit == 0 && engCpu.wall > 0 && curlCpu.wall > 0) {
      const double gbEng = mb(set.Bytes()) * static_cast<double>(eng.size()) / 1000;
      const double gbCurl = mb(set.Bytes()) * static_cast<double>(cOnly.size()) / 1000;
      const double shaPerGb = 1000 / sha;
      const double flushPerGb = std::max(0.0, setFlush.cpuPerGb - writePerGb);
      const double need = curlCpu.children / gbCurl + curlCpu.server / gbCurl + shaPerGb + flushPerGb;
      const double cpuLimit = cores * 1000 / need;
      fmt::print(
          "    CPU s per GB: engine {:.2f} + server {:.2f} (machine busy {:.0f} % of {} cores); curl alone {:.2f} + "
          "server {:.2f} (busy {:.0f} %); SHA-256 {:.2f}; flushing {:.2f}\n",
          engCpu.children / gbEng, engCpu.server / gbEng, 100 * engCpu.machine / (engCpu.wall * cores), cores,
          curlCpu.children / gbCurl, curlCpu.server / gbCurl, 100 * curlCpu.machine / (curlCpu.wall * cores), shaPerGb,
          flushPerGb);
      const double others = (engCpu.machine - engCpu.children - engCpu.server) / engCpu.wall / cores;
      if (others > 0.1) {
        fmt::print(
            "    the rest of the machine (other processes, the kernel's own threads) took {:.0f} % of the cores "
            "during the engine's runs\n",
            100 * others);
      }
      fmt::print(
          "    CPU limit of a verified copy: {} cores / (curl + server + SHA-256 + flushing, {:.2f} s per GB) = {:.0f} "
          "MB/s; engine / CPU limit = {:.2f}\n",
          cores, need, cpuLimit, e / cpuLimit);
    }
    // Where the engine's time went, in its median round.
    std::sort(runs.begin(), runs.end(), [](const EngineRun& x, const EngineRun& y) { return x.secs < y.secs; });
    const EngineRun& m = runs[runs.size() / 2];
    double per = 1000.0 / set.count;
    if (window == 1) {
      fmt::print(
          "    engine time per file: {:.2f} ms until the first chunk is written (request included), {:.2f} ms "
          "receiving the rest, {:.2f} ms flushing, {:.2f} ms waiting for the hash + placing + record (a hash "
          "request alone ~{:.2f} ms)\n",
          m.open * per, m.recv * per, m.flush * per, m.finish * per, m.hashEach * 1000);
    }
    fmt::print("    engine peak RSS {:.1f} MB ({:.1f} MB at start; goal < 40 MB), cpu {:.0f} % of wall time\n",
               m.hwmKib / 1024.0, m.rssStartKib / 1024.0, 100 * m.cpu / m.secs);
  }
  fmt::print("  load at end {}\n", loadAvg());
  return ok ? 0 : 1;
}
