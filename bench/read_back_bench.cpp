// Benchmark of the read-back a deletion makes before it asks the phone: every
// copy read from the disk past the page cache and hashed, beside its two
// limits measured in the same run: the disk's cold read alone (the same
// reads, nothing hashed) and SHA-256 alone on one core (bytes already in
// memory). Goal: the read-back at 0.9 of the smaller limit or better.
//
//   read_back_bench [--dir PATH] [--big-mib N] [--files N] [--file-mib N] [--rounds N] [--ahead N]
//
// --ahead: chunks of 1 MiB read ahead of the hashing (the engine's default: 4).
//
// Two sets: one big file (--big-mib, default 1024; 0 skips it) and many small
// ones (--files of --file-mib, default 1,000 of 2 MiB; 0 skips them), written
// and flushed under --dir (default: build), which must be on the disk being
// measured: on tmpfs there is no disk and the cold read is memory. Not a test:
// it prints figures and exits 0 unless something broke.
#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/sha256.h"
#include "platform/cold_read.h"
#include "platform/durable.h"
#include "platform/file.h"
#include "transfer/read_back.h"

namespace {

namespace fs = std::filesystem;
using qk::transfer::Copy;
using Seconds = std::chrono::duration<double>;

constexpr size_t kChunk = 1 << 20;

double mbps(int64_t bytes, Seconds s) { return static_cast<double>(bytes) / 1e6 / s.count(); }

template <class F>
Seconds timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - t0;
}

// Writes n files of size bytes of random data and flushes them, as placed
// copies are; gives their records.
std::vector<Copy> makeCopies(const fs::path& dir, int n, int64_t size) {
  fs::create_directories(dir);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(kChunk / 8);
  std::vector<Copy> out;
  for (int i = 0; i < n; ++i) {
    const std::string path = (dir / fmt::format("c{:05d}", i)).string();
    auto f = qk::platform::File::Open(path, qk::platform::File::Mode::kWriteTruncate);
    if (!f) {
      fmt::print(stderr, "{}\n", f.error().Text());
      std::exit(1);
    }
    qk::Sha256 sum;
    for (int64_t left = size; left > 0;) {
      for (auto& w : block) w = rng();
      const size_t len = static_cast<size_t>(std::min<int64_t>(left, kChunk));
      std::string_view bytes(reinterpret_cast<const char*>(block.data()), len);
      if (!f->Write(bytes)) std::exit(1);
      sum.Update(bytes);
      left -= static_cast<int64_t>(len);
    }
    if (!f->Sync() || !f->Close()) std::exit(1);
    out.push_back({path, size, sum.HexSum()});
  }
  return out;
}

// The disk alone: the same cold reads, one file after another, nothing hashed.
int64_t coldRead(const std::vector<Copy>& copies) {
  auto buf = qk::platform::MakeColdBuffer(kChunk);
  int64_t total = 0;
  for (const auto& c : copies) {
    auto f = qk::platform::ColdFile::Open(c.path);
    if (!f) std::exit(1);
    for (;;) {
      auto n = f->Read(std::span(buf.get(), kChunk));
      if (!n) std::exit(1);
      total += static_cast<int64_t>(*n);
      if (*n < kChunk) break;
    }
  }
  return total;
}

// SHA-256 alone on one core: as many bytes as the set, from memory.
void hashOnly(int64_t bytes) {
  std::vector<uint8_t> block(kChunk, 0x5a);
  qk::Sha256 sum;
  for (int64_t left = bytes; left > 0; left -= kChunk) {
    sum.Update(std::span<const uint8_t>(block.data(), static_cast<size_t>(std::min<int64_t>(left, kChunk))));
  }
  (void)sum.HexSum();
}

void runSet(const std::string& name, const std::vector<Copy>& copies, int rounds, qk::transfer::ReadBackOptions opts) {
  int64_t bytes = 0;
  for (const auto& c : copies) bytes += c.size;
  for (int r = 0; r < rounds; ++r) {
    int64_t got = 0;
    const Seconds cold = timed([&] { got = coldRead(copies); });
    if (got != bytes) std::exit(1);
    const Seconds hash = timed([&] { hashOnly(bytes); });
    int sound = 0;
    const Seconds back = timed([&] {
      auto ok = qk::transfer::ReadBack(
          qk::Background(), copies,
          [&](size_t, qk::transfer::Verdict v) { sound += v == qk::transfer::Verdict::kSound; }, opts);
      if (!ok) std::exit(1);
    });
    if (sound != static_cast<int>(copies.size())) {
      fmt::print(stderr, "{}: {} of {} copies read back sound\n", name, sound, copies.size());
      std::exit(1);
    }
    const double limit = std::min(mbps(bytes, cold), mbps(bytes, hash));
    fmt::print(
        "{:<22} read-back {:8.1f} MB/s | cold read {:8.1f} MB/s | SHA-256 {:8.1f} MB/s | {:.2f}x of the smaller\n",
        name, mbps(bytes, back), mbps(bytes, cold), mbps(bytes, hash), mbps(bytes, back) / limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = "build";
  int64_t bigMib = 1024;
  int files = 1000;
  int64_t fileMib = 2;
  int rounds = 1;
  qk::transfer::ReadBackOptions opts;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--dir")
      dir = v;
    else if (a == "--big-mib")
      bigMib = std::stoll(v);
    else if (a == "--files")
      files = std::stoi(v);
    else if (a == "--file-mib")
      fileMib = std::stoll(v);
    else if (a == "--rounds")
      rounds = std::stoi(v);
  }
  const fs::path root = dir / "read-back-bench";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  struct statfs st {};
  if (::statfs(root.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC) {
    fmt::print("note: {} is on tmpfs; the cold read is memory, not a disk\n", root.string());
  }
  if (bigMib > 0)
    runSet(fmt::format("1 file of {} MiB", bigMib), makeCopies(root / "big", 1, bigMib << 20), rounds, opts);
  if (files > 0) {
    runSet(fmt::format("{} files of {} MiB", files, fileMib), makeCopies(root / "small", files, fileMib << 20), rounds,
           opts);
  }
  fs::remove_all(root, ec);
  return 0;
}
