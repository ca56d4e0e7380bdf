#include "store/store.h"

#include <algorithm>
#include <array>

#include "base/hex.h"
#include "platform/durable.h"
#include "platform/entries.h"
#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/folders.h"
#include "platform/path.h"
#include "platform/random.h"
#include "platform/secret.h"
#include "platform/sys_error.h"
#include "store/codec.h"
#include "store/internal/gone_table.h"
#include "store/internal/history_table.h"
#include "store/internal/own_line.h"

namespace qk::store {

const Error ErrHistoryClosed = NewError("the history is closed");
const Error ErrStoreClosed = NewError("the store is closed");
const Error ErrTokenLost = NewError(
    "this laptop could not open the phone's pairing token (the key that protected it is lost or damaged); pair with "
    "the phone again");
const Error ErrFolderInUse = NewError("the settings folder is in use by another Quaylark");
const Error ErrNoDevice = NewError("no such paired phone");
const Error ErrPairedAgain = NewError("the phone was paired again meanwhile");

namespace {

constexpr std::string_view kDevicesFile = "devices.json";
constexpr std::string_view kHistoryFile = "history.jsonl";
constexpr std::string_view kGoneFile = "gone.jsonl";
constexpr std::string_view kLockFile = ".lock";

std::string join(const std::string& dir, std::string_view name) { return platform::JoinPath(dir, name); }

std::string parentOf(const std::string& dir) { return platform::ParentDir(dir); }

// Creates dir and its missing parents with owner-only permission. Each
// folder's parent is flushed, so the folders outlast a power cut along with
// the files written into them; an existing folder's too, since a run that died
// between making it and that flush leaves a folder that only memory holds.
Result<void> makeDirs(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto info = platform::Stat(dir);
  if (info) {
    if (info->kind != platform::FileKind::kFolder) return Fail(platform::NotFolderErr("mkdir", dir));
    std::string parent = parentOf(dir);
    return parent == dir ? Result<void>{} : platform::SyncDir(parent);
  }
  if (!platform::IsNotExist(info.error())) {
    const auto* cause = As<platform::SysError>(info.error());
    return Fail(platform::SysErr("mkdir", dir, cause ? cause->code : 0));
  }
  std::string parent = parentOf(dir);
  if (parent != dir && parent != "." && parent != "/") QK_TRY(makeDirs(parent));
  if (auto made = platform::MakeDir(dir, 0700); !made) {
    if (platform::IsExist(made.error())) {
      auto now = platform::Stat(dir);
      if (now && now->kind == platform::FileKind::kFolder) return {};
    }
    return Fail(made.error());
  }
  return platform::SyncDir(parent);
}

// A version 4 UUID from the system's random source.
std::string newUuid() {
  std::array<uint8_t, 16> b{};
  platform::RandomBytes(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string h = Hex(std::span<const uint8_t>(b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> readWhole(const std::string& path) {
  auto file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file) {
    if (platform::IsNotExist(file.error())) return std::optional<std::string>();
    return Fail(file.error());
  }
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = QK_TRY(file->Read(std::span<char>(buf)));
    if (n == 0) break;
    out.append(buf, n);
  }
  return std::optional<std::string>(std::move(out));
}

std::string sealKey(std::string_view id, std::string_view token) {
  std::string k(id);
  k += '\0';
  k.append(token);
  return k;
}

}  // namespace

Result<std::string> DefaultDir() {
  std::string base = QK_TRY(platform::ConfigDir());
  return join(base, "Quaylark");
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, const OpenOptions& opts, std::string keyDir) {
  QK_TRY(makeDirs(dir));
  if (keyDir.empty()) keyDir = join(QK_TRY(platform::DataDir()), "Quaylark");
  std::unique_ptr<Store> s(new Store(dir, std::move(keyDir)));
  if (opts.exclusive) {
    // Taken before anything is read, so the folder is never loaded while
    // another program may be rewriting it.
    auto lock = platform::FileLock::TryLock(join(dir, kLockFile));
    if (!lock && Is(lock.error(), platform::ErrLockHeld)) return Fail(Errorf("{} ({})", Wrap(ErrFolderInUse), dir));
    if (!lock) return Fail(lock.error());
    s->lock_ = std::move(*lock);
  }
  // Nobody else can reach the store yet; the lock is taken only because the
  // helpers below expect it.
  std::lock_guard lock(s->mu_);
  QK_TRY(s->loadDevices());

  // Our own lines take the quick reader; anything else the general decoder,
  // which gives the same record for every line both can read.
  EntryView entryView;
  Entry entry;
  s->history_ = QK_TRY(LogFile::Open(join(dir, kHistoryFile), [&](std::string_view line) {
    if (!ReadOwnEntry(line, entryView)) {
      if (!codec::DecodeEntry(line, entry)) return;  // skipped; stays in the file
      entryView = ViewOf(entry);
    }
    if (entryView.sha256.empty()) return;
    s->putSafeLocked(entryView);
  }));

  GoneView goneView;
  Gone gone;
  auto goneLog = LogFile::Open(join(dir, kGoneFile), [&](std::string_view line) {
    if (!ReadOwnGone(line, goneView)) {
      if (!codec::DecodeGone(line, gone)) return;
      goneView = ViewOf(gone);
    }
    if (goneView.device.empty() || goneView.asset.empty()) return;
    s->putGoneLocked(goneView);
  });
  if (!goneLog) {
    (void)s->history_.Close();
    return Fail(goneLog.error());
  }
  for (auto& [device, table] : s->safe_) table->ShrinkToFit();
  for (auto& [device, table] : s->gone_) table->ShrinkToFit();
  s->goneLog_ = std::move(*goneLog);
  return s;
}

Store::Store(std::string dir, std::string keyDir) : dir_(std::move(dir)), keyDir_(std::move(keyDir)) {}

Store::~Store() = default;  // the logs close themselves

Result<void> Store::Close() {
  // Not under mu_: a log's Close waits for its flush, whose writers take mu_
  // once it ends. The logs guard themselves.
  auto h = history_.Close();
  auto g = goneLog_.Close();
  // Both logs may fail; neither failure may hide the other. The history's
  // stays the recognisable cause.
  if (!h && !g) return Fail(Errorf("{}; also {}", Wrap(h.error()), g.error().Text()));
  if (!h) return h;
  return g;
}

// ---- devices.json -----------------------------------------------------------

Result<void> Store::loadDevices() {
  const std::string path = join(dir_, kDevicesFile);
  auto text = QK_TRY(readWhole(path));
  if (!text) {
    laptopId_ = newUuid();
    devices_.clear();
    return saveDevicesLocked();
  }
  auto file = codec::DecodeDevicesFile(*text);
  if (!file) return Fail(Errorf("devices.json is damaged ({}); move it aside to pair again", file.error().Text()));

  for (store::Device& d : file->devices) {
    if (d.token.empty()) continue;
    if (!platform::IsProtectedSecret(d.token)) continue;  // an old plain token: protected at the next save
    std::string stored = std::move(d.token);
    d.token.clear();
    savedForms_.insert(stored);
    if (auto plain = platform::UnprotectSecret(keyDir_, stored, d.id)) {
      d.token = std::move(*plain);
      sealed_[sealKey(d.id, d.token)] = stored;
    } else if (Is(plain.error(), platform::ErrSecretKeyLost)) {
      // It can never open: drop it, so the phone is asked to pair again,
      // rather than keep a token that blocks nothing but helps nobody.
      lostTokens_.insert(d.id);
    } else {
      unopened_[d.id] = stored;  // a keyring that may answer later
    }
  }
  laptopId_ = std::move(file->laptopId);
  devices_ = std::move(file->devices);
  if (!laptopId_.empty()) return {};
  laptopId_ = newUuid();
  return saveDevicesLocked();
}

Result<void> Store::saveDevicesLocked() {
  codec::DevicesFile file{laptopId_, devices_};
  Map<std::string> sealed;
  std::unordered_set<std::string> forms;
  for (store::Device& d : file.devices) {
    if (d.token.empty()) {
      if (auto it = unopened_.find(d.id); it != unopened_.end()) {
        d.token = it->second;
        forms.insert(d.token);
      }
      continue;
    }
    std::string key = sealKey(d.id, d.token);
    std::string form;
    if (auto it = sealed_.find(key); it != sealed_.end()) {
      form = it->second;
    } else {
      // Only plain tokens read at Open get here (PutDevice seals outside the
      // lock); nobody else holds the store then.
      auto made = platform::ProtectSecret(keyDir_, d.token, d.id);
      if (!made) {
        sealed_.insert(sealed.begin(), sealed.end());
        return Fail(made.error());
      }
      form = std::move(*made);
    }
    sealed[key] = form;
    forms.insert(form);
    d.token = std::move(form);
  }
  auto written = platform::WriteFileAtomic(join(dir_, kDevicesFile), codec::EncodeDevicesFile(file), 0600);
  if (!written) {
    // Keep what was sealed, so a retry writes the same forms.
    sealed_.insert(sealed.begin(), sealed.end());
    return written;
  }
  for (const std::string& old : savedForms_) {
    if (!forms.contains(old)) letGo_.push_back(old);  // a keyring item nobody refers to
  }
  savedForms_ = std::move(forms);
  sealed_ = std::move(sealed);
  std::erase_if(unopened_, [&](const auto& kv) {
    return std::none_of(devices_.begin(), devices_.end(),
                        [&](const store::Device& d) { return d.id == kv.first && d.token.empty(); });
  });
  return {};
}

std::string Store::LaptopID() const {
  std::lock_guard lock(mu_);
  return laptopId_;
}

std::vector<Device> Store::Devices() const {
  std::vector<store::Device> out;
  {
    std::lock_guard lock(mu_);
    out = devices_;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const store::Device& a, const store::Device& b) { return Before(b.pairedAt, a.pairedAt); });
  return out;
}

std::optional<Device> Store::Device(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const store::Device& d : devices_) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

Result<void> Store::PutDevice(const store::Device& d) { return putDevice(d, false); }

Result<void> Store::PutPaired(const store::Device& d) { return putDevice(d, true); }

Result<void> Store::putDevice(const store::Device& d, bool keepSettings) {
  // Sealing may wait for the keyring's unlock prompt: never under the lock.
  std::optional<std::string> form;
  if (!d.token.empty()) {
    bool known = false;
    {
      std::lock_guard lock(mu_);
      known = sealed_.contains(sealKey(d.id, d.token));
    }
    if (!known) form = QK_TRY(platform::ProtectSecret(keyDir_, d.token, d.id));
  }
  Result<void> saved;
  {
    std::lock_guard lock(mu_);
    if (form) sealed_[sealKey(d.id, d.token)] = std::move(*form);
    if (!d.token.empty()) lostTokens_.erase(d.id);
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const store::Device& x) { return x.id == d.id; });
    if (it != devices_.end()) {
      store::Device put = d;
      if (keepSettings) {
        put.destination = it->destination;
        put.autoDelete = it->autoDelete;
      }
      *it = std::move(put);
    } else {
      devices_.push_back(d);
    }
    saved = saveDevicesLocked();
  }
  forgetLetGo();
  return saved;
}

Result<void> Store::ChangeDevice(std::string_view id, const DeviceChange& change) {
  Result<void> saved;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const store::Device& x) { return x.id == id; });
    if (it == devices_.end()) return Fail(Errorf("{} ({})", Wrap(ErrNoDevice), id));
    if (change.pairing && *change.pairing != PairingOf(*it)) return Fail(Errorf("{} ({})", Wrap(ErrPairedAgain), id));
    store::Device& d = *it;
    if (change.host) d.host = *change.host;
    if (change.port) d.port = *change.port;
    if (change.name) d.name = *change.name;
    if (change.destination) d.destination = *change.destination;
    if (change.autoDelete) d.autoDelete = *change.autoDelete;
    if (change.keepMonths) d.keepMonths = *change.keepMonths;
    if (change.keepSince) d.keepSince = *change.keepSince;
    saved = saveDevicesLocked();
  }
  forgetLetGo();
  return saved;
}

Result<void> Store::ForgetDevice(std::string_view id) {
  Result<void> saved;
  {
    std::lock_guard lock(mu_);
    std::erase_if(devices_, [&](const store::Device& d) { return d.id == id; });
    if (auto it = unopened_.find(id); it != unopened_.end()) unopened_.erase(it);
    saved = saveDevicesLocked();
  }
  forgetLetGo();
  return saved;
}

void Store::forgetLetGo() {
  std::vector<std::string> forms;
  {
    std::lock_guard lock(mu_);
    forms.swap(letGo_);
  }
  for (const std::string& f : forms) platform::ForgetSecret(f);
}

std::optional<Error> Store::TokenLost(std::string_view id) const {
  std::lock_guard lock(mu_);
  if (!lostTokens_.contains(std::string(id))) return std::nullopt;
  return Errorf("{} ({})", Wrap(ErrTokenLost), id);
}

// ---- history ------------------------------------------------------------------

void Store::putSafeLocked(const EntryView& e) {
  auto dev = safe_.find(e.device);
  if (dev == safe_.end()) dev = safe_.emplace(std::string(e.device), std::make_unique<HistoryTable>()).first;
  dev->second->Put(e);
}

Result<void> Store::MarkSafe(const Entry& e) {
  if (e.sha256.empty() || e.device.empty() || e.asset.empty() || e.rid.empty()) {
    return Fail(Errorf("incomplete history entry {}", EntryText(e)));
  }
  std::string line = codec::EncodeEntryLine(e);
  // Not under mu_: entries recorded at the same moment share the log's flush.
  // Memory learns of the entry only once its line is on stable storage, and
  // in the order of the lines, so the last line of a key stays the one held.
  auto appended = history_.Append(line, [&] {
    std::lock_guard lock(mu_);
    putSafeLocked(ViewOf(e));
  });
  if (!appended && Is(appended.error(), ErrLogClosed)) return Fail(ErrHistoryClosed);
  return appended;
}

std::optional<Entry> Store::Safe(std::string_view device, std::string_view asset, std::string_view rid,
                                 std::string_view modified) const {
  std::lock_guard lock(mu_);
  auto dev = safe_.find(device);
  if (dev == safe_.end()) return std::nullopt;
  return dev->second->Find(device, asset, rid, modified);
}

std::unordered_map<std::string, std::vector<Entry>> Store::SafeAssets(std::string_view device) const {
  std::lock_guard lock(mu_);
  auto dev = safe_.find(device);
  if (dev == safe_.end()) return {};
  return dev->second->ByAsset(device);
}

size_t Store::SafeCount(std::string_view device) const {
  std::lock_guard lock(mu_);
  auto dev = safe_.find(device);
  return dev == safe_.end() ? 0 : dev->second->Count();
}

// ---- gone log -------------------------------------------------------------------

void Store::putGoneLocked(const GoneView& g) {
  auto dev = gone_.find(g.device);
  if (dev == gone_.end()) dev = gone_.emplace(std::string(g.device), std::make_unique<GoneTable>()).first;
  dev->second->Put(g);
}

Result<void> Store::MarkGone(const Gone& g) { return MarkGoneAll(std::span(&g, 1)); }

Result<void> Store::MarkGoneAll(std::span<const Gone> records) {
  std::string lines;
  for (const Gone& g : records) {
    if (g.device.empty() || g.asset.empty() || (g.by != "quaylark" && g.by != "phone")) {
      return Fail(Errorf("incomplete gone record {}", GoneText(g)));
    }
    lines += codec::EncodeGoneLine(g);
  }
  if (records.empty()) return {};
  // As MarkSafe: a shared flush, then memory, in the order of the lines.
  auto appended = goneLog_.Append(lines, [&] {
    std::lock_guard lock(mu_);
    for (const Gone& g : records) putGoneLocked(ViewOf(g));
  });
  if (!appended && Is(appended.error(), ErrLogClosed)) return Fail(ErrStoreClosed);
  return appended;
}

std::optional<Gone> Store::GoneFrom(std::string_view device, std::string_view asset) const {
  std::lock_guard lock(mu_);
  auto dev = gone_.find(device);
  if (dev == gone_.end()) return std::nullopt;
  auto g = dev->second->Find(device, asset);
  if (!g || g->back) return std::nullopt;
  return g;
}

}  // namespace qk::store
