#include "transfer/engine.h"

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "base/quote.h"
#include "base/sha256.h"
#include "platform/durable.h"
#include "platform/entries.h"
#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/local_time.h"
#include "platform/path.h"
#include "platform/sys_error.h"
#include "protocol/error.h"
#include "protocol/rules.h"
#include "transfer/internal/side_flusher.h"
#include "transfer/names.h"
#include "transfer/place.h"

namespace qk::transfer {
namespace {

constexpr size_t kBufferSize = 1 << 20;

// The payload that marks a failure of the laptop's storage.
struct LaptopFailure {};

// err, marked as the laptop's; its text and its chain stay.
Error onLaptop(Error err) {
  std::string text = err.Text();
  return WithPayload(std::move(text), LaptopFailure{}, std::move(err));
}
template <class T>
Result<T> onLaptop(Result<T> r) {
  if (!r) return Fail(onLaptop(std::move(r).error()));
  return r;
}

// Makes the folders of rel, one part at a time, below base, which must exist
// already: only what lies below the destination is ever created, so a drive
// that was unplugged is never stood in for by a fresh folder on another disk.
// Each folder made is flushed into its parent, so a file placed in it later
// does not hang off a lost entry. So is each existing one the first time this
// engine meets it (durable holds those done): a run that died between making
// a folder and that flush leaves a folder that only memory holds.
Result<void> makeBelow(const std::string& base, std::string_view rel, std::set<std::string>& durable) {
  std::string cur = base;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
    if (part.empty()) continue;
    std::string parent = cur;
    cur = platform::JoinPath(cur, part);
    if (auto made = platform::MakeDir(cur, 0755); !made) {
      if (!platform::IsExist(made.error())) return Fail(made.error());
      auto info = QK_TRY(platform::Stat(cur));
      if (info.kind != platform::FileKind::kFolder) return Fail(platform::NotFolderErr("mkdir", cur));
      if (durable.contains(cur)) continue;
    }
    QK_TRY(platform::SyncDir(parent));
    durable.insert(cur);
  }
  return {};
}

// rel's parts ("/" between them) joined below base with the system's separator.
std::string below(const std::string& base, std::string_view rel) {
  std::string out = base;
  for (size_t slash; (slash = rel.find('/')) != std::string_view::npos; rel.remove_prefix(slash + 1)) {
    out = platform::JoinPath(out, rel.substr(0, slash));
  }
  return platform::JoinPath(out, rel);
}

// The destination must be there already, as a folder (a link to one counts).
Result<void> checkDestination(const std::string& dest) {
  auto info = dest.empty() ? Result<platform::FileInfo>(platform::FileInfo{}) : platform::Stat(dest);
  if (!info || info->kind != platform::FileKind::kFolder) {
    return Fail(Errorf("{}: {}", Wrap(ErrNoDestination), Quote(dest)));
  }
  return {};
}

// Feeds the first n bytes of file into digest through buf.
Result<void> hashPrefix(Sha256& digest, platform::File& file, int64_t n, std::span<uint8_t> buf) {
  QK_TRY(file.Seek(0));
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    size_t got = QK_TRY(file.Read(buf.first(want)));
    if (got == 0) return Fail(Errorf("read {}: the file ended {} bytes early", file.Path(), n));
    digest.Update(buf.first(got));
    n -= static_cast<int64_t>(got);
  }
  return {};
}

}  // namespace

class Engine::Lease {
 public:
  explicit Lease(Engine& e) : e_(e) {
    std::lock_guard lock(e_.mu_);
    if (e_.freeBuffers_.empty()) {
      buf_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
    } else {
      buf_ = std::move(e_.freeBuffers_.back());
      e_.freeBuffers_.pop_back();
    }
  }
  ~Lease() {
    std::lock_guard lock(e_.mu_);
    e_.freeBuffers_.push_back(std::move(buf_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  std::span<uint8_t> Span() { return {buf_.get(), kBufferSize}; }

 private:
  Engine& e_;
  std::unique_ptr<uint8_t[]> buf_;
};

namespace {

// The phone's hash of a file, asked on a connection of its own while the
// file's bytes arrive, so its round trip overlaps the download. Ending the
// wait (the destructor) cancels the question when nobody took the answer.
class HashQuestion {
 public:
  HashQuestion(const Context& ctx, const phone::Client& phone, std::string id, std::string rid) {
    auto [c, cancel] = WithCancel(ctx);
    cancel_ = cancel;
    answer_ = std::async(std::launch::async, [&phone, c = c, id = std::move(id), rid = std::move(rid)] {
      return phone.SHA256(c, id, rid);
    });
  }
  ~HashQuestion() {
    cancel_();
    if (answer_.valid()) answer_.wait();
  }
  HashQuestion(const HashQuestion&) = delete;
  HashQuestion& operator=(const HashQuestion&) = delete;

  // The answer; asking again gives the same one.
  const Result<std::string>& Get() {
    if (!got_) got_.emplace(answer_.get());
    return *got_;
  }

 private:
  Canceler cancel_;
  std::future<Result<std::string>> answer_;
  std::optional<Result<std::string>> got_;
};

// Feeds a digest on a thread of its own, one chunk at a time: Feed waits
// until the chunk before has been hashed, so the buffer that held it may be
// filled again, and hands over the new one.
class SideHasher {
 public:
  explicit SideHasher(Sha256& digest) : digest_(digest), thread_([this] { loop(); }) {}
  ~SideHasher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  SideHasher(const SideHasher&) = delete;
  SideHasher& operator=(const SideHasher&) = delete;

  void Feed(std::span<const uint8_t> chunk) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_.empty(); });
    pending_ = chunk;
    cv_.notify_all();
  }
  // Until everything fed is in the digest.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_.empty(); });
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
      if (pending_.empty()) return;
      std::span<const uint8_t> chunk = pending_;
      lock.unlock();
      digest_.Update(chunk);
      lock.lock();
      pending_ = {};
      cv_.notify_all();
    }
  }

  Sha256& digest_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const uint8_t> pending_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace

bool FailedOnLaptop(const Error& err) { return As<LaptopFailure>(err) != nullptr; }

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kReceiving:
      return "receiving";
    case Phase::kVerifying:
      return "verifying";
    case Phase::kSafe:
      return "safe";
    case Phase::kFailed:
      return "failed";
  }
  return "unknown";
}

std::string_view StatusName(Status status) {
  switch (status) {
    case Status::kSafe:
      return "safe";
    case Status::kAlready:
      return "already";
    case Status::kFailed:
      return "failed";
  }
  return "unknown";
}

Engine::Engine(std::shared_ptr<const phone::Client> phone, store::Store& store, std::string deviceId, std::string dest,
               EngineOptions opts)
    : phone_(std::move(phone)), store_(store), deviceId_(std::move(deviceId)), dest_(std::move(dest)), opts_(opts) {
  freeBuffers_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize));
}

Result<void> Engine::makeFolders(std::string_view rel) {
  std::lock_guard lock(mu_);
  return makeBelow(dest_, rel, durableDirs_);
}

Result<void> Engine::syncFolder(const std::string& folder) {
  FlushGroup* group;
  {
    std::lock_guard lock(mu_);
    auto& slot = folderFlushes_[folder];
    if (!slot) slot = std::make_unique<FlushGroup>([folder] { return platform::SyncDir(folder); });
    group = slot.get();
  }
  // The change (the rename into the folder) is already made: join the next
  // flush.
  return group->Commit([]() -> Result<void> { return {}; });
}

void Engine::report(const transfer::Progress& p) const {
  if (onProgress) onProgress(p);
}

Result<Engine::Download> Engine::download(const Context& ctx, const std::string& partial, int64_t expected,
                                          const protocol::Asset& asset, const protocol::Resource& res,
                                          std::span<uint8_t> buf) {
  platform::File file = QK_TRY(onLaptop(platform::File::Open(partial, platform::File::Mode::kReadWrite, 0600)));
  int64_t n = QK_TRY(onLaptop(file.Info())).size;
  Sha256 digest;
  if (n > 0) QK_TRY(onLaptop(hashPrefix(digest, file, n, buf)));

  auto opened = phone_->Open(ctx, asset.id, res.rid, n);
  if (!opened) {
    // The phone has nothing after byte n: the partial file is already whole.
    // Its bytes may still be only in memory (a run that died before its
    // flush left them), so flush them before they are trusted and placed.
    if (n > 0 && protocol::HasCode(opened.error(), "range_not_satisfiable")) {
      QK_TRY(onLaptop(file.Sync()));
      return Download{digest.HexSum(), n, true};
    }
    return Fail(opened.error());
  }
  phone::Body body = std::move(*opened);
  if (n > 0 && body.start == 0) {
    // The phone sent the whole file instead of the rest: start over.
    QK_TRY(onLaptop(file.Truncate(0)));
    digest.Reset();
    n = 0;
  }
  QK_TRY(onLaptop(file.Seek(n)));
  const bool resumed = n > 0;
  const int64_t total = body.total != -1 ? body.total : expected;
  // Whatever reached the file stays for the next attempt, so flush it on
  // every way out.
  auto flushedFailure = [&](Error err) -> Result<Download> {
    (void)file.Sync();
    return Fail(std::move(err));
  };
  // A large file is hashed on a second thread while the next chunk arrives
  // in a second buffer, so receiving and hashing each get a core.
  std::optional<Lease> second;
  std::optional<SideHasher> side;
  std::span<uint8_t> bufs[2] = {buf, buf};
  if (total - n >= opts_.hashAsideFrom) {
    second.emplace(*this);
    bufs[1] = second->Span();
    side.emplace(digest);
  }
  std::optional<SideFlusher> flusher;
  if (opts_.flushAsideEvery > 0 && total - n > opts_.flushAsideEvery) flusher.emplace(file, opts_.flushAsideEvery);
  for (int k = 0;; k ^= 1) {
    auto got = body.Read(bufs[k]);
    if (!got) return flushedFailure(got.error());
    if (*got == 0) break;
    std::span<const uint8_t> chunk = bufs[k].first(*got);
    if (auto w = file.Write(std::string_view(reinterpret_cast<const char*>(chunk.data()), *got)); !w) {
      return flushedFailure(onLaptop(w.error()));
    }
    // Let the disk start on these bytes now; the flush before verifying then
    // finds most of the file already written.
    platform::StartWriteback(file.Fd(), n, static_cast<int64_t>(*got));
    if (side) {
      side->Feed(chunk);  // after the chunk before it, whose buffer is read next
    } else {
      digest.Update(chunk);
    }
    n += static_cast<int64_t>(*got);
    if (flusher) flusher->Wrote(n);
    report({asset.id, res.rid, res.name, n, total, Phase::kReceiving});
  }
  if (side) side->Wait();
  if (flusher) {
    if (auto flushed = flusher->Finish(); !flushed) return flushedFailure(onLaptop(flushed.error()));
  }
  if (body.total != -1 && body.total != n) {
    return flushedFailure(Errorf("the phone sent {} of {} bytes", n, body.total));
  }
  QK_TRY(onLaptop(file.Sync()));
  return Download{digest.HexSum(), n, resumed};
}

FetchResult Engine::Fetch(const Context& ctx, const protocol::Asset& asset, const protocol::Resource& res) {
  FetchResult out{asset.id, res.rid, res.name, "", "", Status::kFailed, std::nullopt};
  const int64_t expected = res.size.value_or(-1);
  auto fail = [&](Error err) {
    report({asset.id, res.rid, res.name, 0, expected, Phase::kFailed});
    out.status = Status::kFailed;
    out.err = std::move(err);
    return out;
  };

  if (!protocol::ValidID(asset.id) || !protocol::ValidRID(res.rid)) {
    return fail(Errorf("malformed asset {} or resource {}", Quote(asset.id), Quote(res.rid)));
  }
  if (auto entry = store_.Safe(deviceId_, asset.id, res.rid, asset.modified)) {
    out.status = Status::kAlready;
    out.path = entry->path;
    out.sha256 = entry->sha256;
    return out;
  }

  auto created = asset.CreatedTime();
  const bool setTimes = created.has_value();
  const Time when = created ? *created : platform::LocalNow();

  const std::string partialRel = ".quaylark-partial/" + PartialDirName(deviceId_);
  const std::string month = below(dest_, MonthDir(when));
  const std::string partialDir = below(dest_, partialRel);
  if (auto r = checkDestination(dest_); !r) return fail(onLaptop(r.error()));
  if (auto r = makeFolders(MonthDir(when)); !r) return fail(onLaptop(r.error()));
  if (auto r = makeFolders(partialRel); !r) return fail(onLaptop(r.error()));
  const std::string partial = platform::JoinPath(partialDir, PartName(asset.id, res.rid));

  Lease lease(*this);
  const std::span<uint8_t> buf = lease.Span();
  for (int attempt = 1;; ++attempt) {
    // Asked again for every attempt: the file may have changed on the phone
    // since the last answer, and a retry is judged against the file it gets.
    HashQuestion phoneHash(ctx, *phone_, asset.id, res.rid);
    auto got = download(ctx, partial, expected, asset, res, buf);
    if (!got) return fail(got.error());
    report({asset.id, res.rid, res.name, got->size, expected, Phase::kVerifying});

    const auto& phoneSum = phoneHash.Get();
    if (!phoneSum) return fail(phoneSum.error());

    if (got->sha256 == *phoneSum) {
      std::string name = SafeName(res.name, asset.id, res.rid, res.mime);
      auto placed = Place(partial, month, name, got->sha256, got->size, buf,
                          [this](const std::string& folder) { return syncFolder(folder); });
      if (!placed) return fail(onLaptop(placed.error()));
      if (setTimes) {
        // The copy is sound without its times.
        (void)platform::SetFileTimes(*placed, std::chrono::sys_time<std::chrono::nanoseconds>(when.seconds) +
                                                  std::chrono::nanoseconds(when.nanos));
      }
      store::Entry entry;
      entry.device = deviceId_;
      entry.asset = asset.id;
      entry.rid = res.rid;
      entry.modified = asset.modified;
      entry.name = res.name;
      entry.path = *placed;
      entry.size = got->size;
      entry.sha256 = got->sha256;
      entry.safeAt = Now();
      entry.created = asset.created;
      if (auto r = store_.MarkSafe(entry); !r) {
        return fail(onLaptop(Errorf("the file is in place but the history could not be written: {}", Wrap(r.error()))));
      }
      out.status = Status::kSafe;
      out.path = *placed;
      out.sha256 = got->sha256;
      report({asset.id, res.rid, res.name, got->size, expected, Phase::kSafe});
      return out;
    }

    if (got->resumed && attempt == 1) {
      // The bytes kept from an earlier attempt may be what went wrong: once,
      // start again from nothing.
      if (auto r = platform::TruncateFile(partial, 0); !r) return fail(onLaptop(r.error()));
      continue;
    }
    return fail(
        Errorf("{} (laptop {}…, phone {}…)", Wrap(ErrMismatch), got->sha256.substr(0, 12), phoneSum->substr(0, 12)));
  }
}

std::vector<FetchResult> Engine::FetchAsset(const Context& ctx, const protocol::Asset& asset) {
  std::vector<FetchResult> results;
  results.reserve(asset.resources.size());
  for (const auto& res : asset.resources) results.push_back(Fetch(ctx, asset, res));
  return results;
}

std::pair<std::vector<protocol::DeleteItem>, std::string> Engine::verifiedItems(const protocol::Asset& asset) const {
  return verifiedItems(asset, nullptr);
}

std::pair<std::vector<protocol::DeleteItem>, std::string> Engine::verifiedItems(const protocol::Asset& asset,
                                                                                std::vector<Copy>* copies) const {
  if (asset.resources.empty()) return {{}, "not_safe"};
  std::vector<protocol::DeleteItem> items;
  std::vector<Copy> found;
  for (const auto& res : asset.resources) {
    auto entry = store_.Safe(deviceId_, asset.id, res.rid, asset.modified);
    if (!entry) return {{}, "not_safe"};
    auto info = platform::Stat(entry->path);
    if (!info || info->kind != platform::FileKind::kRegular || info->size != entry->size) {
      return {{}, "missing_on_laptop"};
    }
    items.push_back({asset.id, res.rid, entry->sha256});
    found.push_back({entry->path, entry->size, entry->sha256});
  }
  if (copies) *copies = std::move(found);
  return {std::move(items), ""};
}

DeleteOutcome Engine::DeleteSafe(const Context& ctx, const std::vector<protocol::Asset>& assets,
                                 const Context& checks) {
  DeleteOutcome out;
  std::vector<protocol::DeleteItem> batch;
  auto send = [&]() -> bool {
    // The answer is believed only about assets this request named: an id the
    // phone adds of its own accord is not recorded as gone, and each asset is
    // counted once.
    std::set<std::string> asked;
    for (const auto& item : batch) asked.insert(item.id);
    auto answer = phone_->Delete(ctx, batch);
    batch.clear();
    if (!answer) {
      out.err = answer.error();
      return false;
    }
    std::set<std::string> told;
    for (auto& id : answer->deleted) {
      if (asked.contains(id) && told.insert(id).second) out.deleted.push_back(std::move(id));
    }
    for (auto& kept : answer->kept) {
      if (asked.contains(kept.id) && told.insert(kept.id).second) out.kept.push_back(std::move(kept));
    }
    return true;
  };
  // What the history and the sizes tell first; then, request by request, every
  // copy read back from the disk just before the request that names it, so
  // that no copy is trusted on a reading older than the user's answer to the
  // previous request. The laptop's own reasons are told in the assets' order,
  // up to where the run ends.
  struct Candidate {
    std::vector<protocol::DeleteItem> items;
    std::vector<Copy> copies;
    std::string reason;
  };
  std::vector<Candidate> cands(assets.size());
  int64_t total = 0;
  for (size_t i = 0; i < assets.size(); ++i) {
    auto [items, reason] = verifiedItems(assets[i], &cands[i].copies);
    cands[i].items = std::move(items);
    cands[i].reason = std::move(reason);
    if (cands[i].reason.empty()) ++total;
  }
  int64_t checked = 0;
  if (onChecked && total > 0) onChecked(0, total);
  for (size_t first = 0; first < cands.size();) {
    // One request's assets: at most deleteBatch items, unless one asset alone
    // has more; assets already kept ride along at no cost.
    size_t end = first;
    for (size_t n = 0; end < cands.size(); ++end) {
      if (!cands[end].reason.empty()) continue;
      if (n > 0 && n + cands[end].items.size() > opts_.deleteBatch) break;
      n += cands[end].items.size();
    }
    std::vector<Copy> copies;
    std::vector<size_t> owner;  // the asset of each copy
    std::vector<size_t> left(end - first);
    for (size_t k = first; k < end; ++k) {
      if (!cands[k].reason.empty()) continue;
      left[k - first] = cands[k].copies.size();
      for (const auto& c : cands[k].copies) {
        copies.push_back(c);
        owner.push_back(k);
      }
    }
    auto read = ReadBack(
        checks, copies,
        [&](size_t copy, Verdict v) {
          Candidate& c = cands[owner[copy]];
          // The first copy that fails decides the reason.
          if (c.reason.empty() && v != Verdict::kSound) {
            c.reason = v == Verdict::kChanged ? "changed_on_laptop" : "missing_on_laptop";
          }
          if (--left[owner[copy] - first] == 0 && onChecked) onChecked(++checked, total);
        },
        opts_.readBack);
    bool whole = true;
    for (size_t k = first; k < end; ++k) {
      // Cut short while reading back, this request is not sent: what the
      // assets checked so far showed still stands.
      if (left[k - first] > 0) {
        whole = false;
        break;
      }
      if (!cands[k].reason.empty()) {
        out.kept.push_back({assets[k].id, cands[k].reason});
      } else {
        batch.insert(batch.end(), cands[k].items.begin(), cands[k].items.end());
      }
    }
    if (!read || !whole) {
      out.err = read ? Errorf("the copies were not all read back") : read.error();
      return out;
    }
    // Stopped just as this check ended: nothing more is asked of the phone.
    if (auto stopped = checks.Err()) {
      out.err = *stopped;
      return out;
    }
    if (!batch.empty() && !send()) return out;
    first = end;
  }
  return out;
}

}  // namespace qk::transfer
