#include "transfer/read_back.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "platform/cold_read.h"

namespace qk::transfer {
namespace {

// A chunk handed from the reader to the hasher. The last chunk of a copy has
// end set; failed means it could not be opened or read to its end.
struct Chunk {
  size_t copy = 0;
  uint8_t* data = nullptr;
  size_t n = 0;
  bool end = false;
  bool failed = false;
};

// The buffers between the two threads: free ones go to the reader, full ones
// to the hasher, in order.
class Pipe {
 public:
  // A free buffer, or null once stopped.
  uint8_t* TakeFree() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_ || !free_.empty(); });
    if (stop_) return nullptr;
    uint8_t* b = free_.back();
    free_.pop_back();
    return b;
  }
  void GiveFree(uint8_t* b) {
    std::lock_guard lock(mu_);
    free_.push_back(b);
    cv_.notify_all();
  }
  void Push(const Chunk& c) {
    std::lock_guard lock(mu_);
    full_.push_back(c);
    cv_.notify_all();
  }
  // The next chunk, or none once stopped.
  std::optional<Chunk> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_ || !full_.empty(); });
    if (stop_) return std::nullopt;
    Chunk c = full_.front();
    full_.pop_front();
    return c;
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stop_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t*> free_;
  std::deque<Chunk> full_;
  bool stop_ = false;
};

void readCopies(const Context& ctx, std::span<const Copy> copies, size_t chunk, Pipe& pipe) {
  for (size_t i = 0; i < copies.size(); ++i) {
    auto file = platform::ColdFile::Open(copies[i].path);
    if (!file) {
      uint8_t* b = pipe.TakeFree();
      if (!b) return;
      pipe.Push({i, b, 0, true, true});
      continue;
    }
    for (;;) {
      uint8_t* b = pipe.TakeFree();
      if (!b || ctx.Done()) return;
      auto n = file->Read(std::span(b, chunk));
      if (!n) {
        pipe.Push({i, b, 0, true, true});
        break;
      }
      const bool end = *n < chunk;
      pipe.Push({i, b, *n, end, false});
      if (end) break;
    }
  }
}

}  // namespace

Result<void> ReadBack(const Context& ctx, std::span<const Copy> copies,
                      const std::function<void(size_t, Verdict)>& told, ReadBackOptions opts) {
  if (copies.empty()) return {};
  const int ahead = opts.ahead < 1 ? 1 : opts.ahead;
  // Whole sectors, at least one: unbuffered reads on Windows take nothing else.
  opts.chunk =
      std::max<size_t>(1, (opts.chunk + platform::kColdAlign - 1) / platform::kColdAlign) * platform::kColdAlign;
  std::vector<platform::ColdBuffer> buffers;
  Pipe pipe;
  for (int i = 0; i < ahead; ++i) {
    buffers.push_back(platform::MakeColdBuffer(opts.chunk));
    pipe.GiveFree(buffers.back().get());
  }
  // Either thread may stop the other: the hasher when it is done or the
  // context ended, the context itself through this callback.
  Registration onEnd = ctx.OnDone([&pipe] { pipe.Stop(); });
  std::jthread reader([&] { readCopies(ctx, copies, opts.chunk, pipe); });
  struct StopReader {
    Pipe& pipe;
    std::jthread& reader;
    ~StopReader() {
      pipe.Stop();
      reader.join();
    }
  } stopReader{pipe, reader};

  Sha256 digest;
  int64_t seen = 0;
  size_t done = 0;
  while (done < copies.size()) {
    auto c = pipe.Pop();
    if (!c || ctx.Done()) break;
    const Copy& copy = copies[c->copy];
    if (!c->failed) {
      digest.Update(std::span<const uint8_t>(c->data, c->n));
      seen += static_cast<int64_t>(c->n);
    }
    pipe.GiveFree(c->data);
    if (!c->end) continue;
    Verdict v = Verdict::kSound;
    if (c->failed || seen != copy.size) {
      v = Verdict::kMissing;
    } else if (digest.HexSum() != copy.sha256) {
      v = Verdict::kChanged;
    }
    digest.Reset();
    seen = 0;
    ++done;
    told(c->copy, v);
  }
  if (done < copies.size()) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  return {};
}

}  // namespace qk::transfer
