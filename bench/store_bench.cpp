// The store at scale: opening a settings folder whose history holds 200,000
// entries and whose gone log holds 50,000 records, against `jq -c .` over the
// same history file; the memory the loaded records take; and the rate of
// MarkSafe, which flushes every record to stable storage.
//
//   store_bench [--entries N] [--gone N] [--marks N] [--dir PATH]
//
// The folder goes under --dir (default: the system's temporary folder), which
// should be on the disk whose flush rate is to be measured, not a RAM disk.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/codec.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using qk::store::Entry;
using qk::store::Gone;
using qk::store::Store;

namespace {

double secondsIn(steady_clock::duration d) { return duration<double>(d).count(); }

size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// A realistic entry: an iPhone-style local identifier, a dated path, a hash.
Entry makeEntry(int i, const std::string& device) {
  char sha[65];
  uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(i + 1);
  for (int k = 0; k < 64; ++k) {
    x ^= x >> 13;
    x *= 0xff51afd7ed558ccdull;
    sha[k] = "0123456789abcdef"[x & 15];
  }
  sha[64] = 0;
  int asset = i / 2;  // two resources for some assets: photo and video
  int year = 2015 + asset % 10, month = 1 + asset % 12;
  std::string name = fmt::format("IMG_{:04d}.{}", asset % 10000, i % 2 ? "MOV" : "HEIC");
  Entry e;
  e.device = device;
  e.asset = fmt::format("{:08X}-1C2D-4E5F-8A9B-{:012X}/L0/001", asset, asset * 7919);
  e.rid = i % 2 ? "video" : "photo";
  e.modified = fmt::format("{:04d}-{:02d}-{:02d}T10:{:02d}:{:02d}Z", year, month, 1 + asset % 28, asset % 60, i % 60);
  e.name = name;
  e.path = fmt::format("/home/ana/Pictures/Quaylark/{:04d}/{:02d}/{}", year, month, name);
  e.size = 1'000'000 + (static_cast<int64_t>(x) & 0xffffff);
  e.sha256 = sha;
  e.safeAt = qk::Time::FromSys(time_point_cast<nanoseconds>(sys_days(2025y / 3 / 1)) + milliseconds(i * 37));
  e.created = fmt::format("{:04d}-{:02d}-{:02d}T09:00:00+02:00", year, month, 1 + asset % 28);
  return e;
}

// Wall time and processor time (user + system) of one run. The processor time
// is the fairer figure on a machine that other work shares.
struct Took {
  double wall = 0, cpu = 0;
};

double cpuSeconds(const struct rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processCpu() {
  struct timespec ts {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

Took timeCommand(const std::string& cmd) {
  auto start = steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage u {};
  wait4(pid, &status, 0, &u);
  Took t{secondsIn(steady_clock::now() - start), cpuSeconds(u)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "store_bench: `{}` failed ({})\n", cmd, status);
    return {-1, -1};
  }
  return t;
}

template <class F>
Took timeIt(F f) {
  auto start = steady_clock::now();
  double cpu = processCpu();
  f();
  return {secondsIn(steady_clock::now() - start), processCpu() - cpu};
}

// The median of three by wall time, with its processor time.
Took median(std::vector<Took> v) {
  std::sort(v.begin(), v.end(), [](const Took& a, const Took& b) { return a.wall < b.wall; });
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int entries = 200'000, goneCount = 50'000, marks = 2'000;
  std::string base = fs::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--entries")
      entries = std::atoi(argv[i + 1]);
    else if (a == "--gone")
      goneCount = std::atoi(argv[i + 1]);
    else if (a == "--marks")
      marks = std::atoi(argv[i + 1]);
    else if (a == "--dir")
      base = argv[i + 1];
  }
  fs::path root = fs::path(base) / fmt::format("qk-store-bench-{}", ::getpid());
  fs::path full = root / "full", historyOnly = root / "history-only", marking = root / "marks";
  const std::string device = "5f0c2a8e-3b1d-4c7a-9e2f-81d4a6b0c3e9";

  // Build the folders: devices.json by a first Open, then the logs.
  for (const auto& dir : {full, historyOnly}) {
    auto s = Store::Open(dir.string());
    if (!s) {
      fmt::print(stderr, "store_bench: {}\n", s.error().Text());
      return 1;
    }
  }
  {
    std::ofstream h(full / "history.jsonl", std::ios::binary | std::ios::trunc);
    for (int i = 0; i < entries; ++i) h << qk::store::codec::EncodeEntryLine(makeEntry(i, device));
    std::ofstream g(full / "gone.jsonl", std::ios::binary | std::ios::trunc);
    for (int i = 0; i < goneCount; ++i) {
      Gone r{.device = device,
             .asset = makeEntry(i * 4, device).asset,
             .at = qk::Time::FromSys(time_point_cast<nanoseconds>(sys_days(2025y / 3 / 2)) + seconds(i)),
             .by = i % 3 ? "quaylark" : "phone",
             .back = i % 50 == 0};
      g << qk::store::codec::EncodeGoneLine(r);
    }
  }
  fs::copy_file(full / "history.jsonl", historyOnly / "history.jsonl", fs::copy_options::overwrite_existing);
  auto historyBytes = fs::file_size(full / "history.jsonl");
  auto goneBytes = fs::file_size(full / "gone.jsonl");
  fmt::print("store_bench: history {} entries ({:.1f} MB), gone log {} records ({:.1f} MB)\n", entries,
             historyBytes / 1e6, goneCount, goneBytes / 1e6);

  // Opening, three rounds; the page cache is warm for every round (and for jq).
  std::vector<Took> opens;
  for (int round = 0; round < 3; ++round) {
    bool ok = false;
    opens.push_back(timeIt([&] {
      auto s = Store::Open(full.string());
      ok = s && (*s)->SafeCount(device) == static_cast<size_t>(entries);
    }));
    if (!ok) {
      fmt::print(stderr, "store_bench: the store did not load as written\n");
      return 1;
    }
  }
  // The same lines through the general decoder alone, which every line took
  // before our own lines had a reader of their own.
  std::vector<Took> general;
  {
    std::ifstream h(full / "history.jsonl", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(h, l);) lines.push_back(std::move(l));
    for (int round = 0; round < 3; ++round) {
      general.push_back(timeIt([&] {
        Entry e;
        for (const auto& l : lines) (void)qk::store::codec::DecodeEntry(l, e);
      }));
    }
  }
  std::vector<Took> jqs;
  for (int round = 0; round < 3; ++round) {
    jqs.push_back(timeCommand(fmt::format("jq -c . '{}' >/dev/null", (full / "history.jsonl").string())));
  }
  Took open = median(opens), jq = median(jqs), gen = median(general);
  fmt::print("open (history + gone log), median of 3: {:.3f} s wall, {:.3f} s processor ({:.0f} history lines/s)\n",
             open.wall, open.cpu, entries / open.wall);
  fmt::print("  general decoder alone over the history's lines: {:.3f} s wall, {:.3f} s processor\n", gen.wall,
             gen.cpu);
  fmt::print("jq -c . over history.jsonl, median of 3: {:.3f} s wall, {:.3f} s processor\n", jq.wall, jq.cpu);
  fmt::print("  open / jq: {:.3f} wall, {:.3f} processor (goal <= 0.1)\n", open.wall / jq.wall, open.cpu / jq.cpu);

  // Memory: the heap that the loaded records hold.
  {
    malloc_trim(0);
    size_t before = heapInUse();
    auto s = Store::Open(historyOnly.string());
    size_t withHistory = heapInUse();
    auto both = Store::Open(full.string());
    size_t withBoth = heapInUse();
    size_t historyHeap = withHistory - before;
    size_t goneHeap = (withBoth - withHistory) - historyHeap;
    fmt::print(
        "memory: {:.1f} MB for the history = {:.0f} bytes per entry, goal <= 250 (line on disk: {:.0f} bytes); "
        "{:.0f} bytes per gone record\n",
        historyHeap / 1e6, double(historyHeap) / entries, double(historyBytes) / entries,
        goneCount ? double(goneHeap) / goneCount : 0.0);
  }

  // MarkSafe: one write and one flush per record.
  {
    auto s = Store::Open(marking.string());
    if (!s) return 1;
    auto start = steady_clock::now();
    for (int i = 0; i < marks; ++i) {
      if (auto r = (*s)->MarkSafe(makeEntry(i, device)); !r) {
        fmt::print(stderr, "store_bench: {}\n", r.error().Text());
        return 1;
      }
    }
    double took = secondsIn(steady_clock::now() - start);
    fmt::print("MarkSafe: {} records in {:.2f} s = {:.0f} records/s ({:.2f} ms each, flush included) on {}\n", marks,
               took, marks / took, 1000 * took / marks, base);
  }
  fs::remove_all(root);
  return 0;
}
