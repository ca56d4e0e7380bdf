// The transfer engine: copies a phone's files into the destination folder,
// proves every copy against the phone's SHA-256, records it in the history,
// and later asks the phone to delete only what the history proves safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flush_group.h"
#include "phone/client.h"
#include "protocol/records.h"
#include "store/store.h"
#include "transfer/read_back.h"

namespace qk::transfer {

inline const Error ErrMismatch = NewError("the copy does not match the phone's file");
// The destination folder is missing or is not a folder (an unplugged drive,
// say); nothing was written.
inline const Error ErrNoDestination = NewError("the destination folder is missing or is not a folder");

// Whether a fetch failed on the laptop's side: writing, flushing, renaming or
// reading a file of the destination folder or the settings folder, whatever
// the system's error was. Every other failure of a fetch is the phone's link
// (or the phone).
bool FailedOnLaptop(const Error& err);

// How far one file has come; a report of the engine's callback.
enum class Phase { kReceiving, kVerifying, kSafe, kFailed };
// How a fetch ended: copied and proven, found safe in the history already, or
// failed.
enum class Status { kSafe, kAlready, kFailed };

// "receiving", "verifying", "safe", "failed": the words for logs and other
// processes.
std::string_view PhaseName(Phase phase);
// "safe", "already", "failed".
std::string_view StatusName(Status status);

struct Progress {
  std::string asset;
  std::string rid;
  std::string name;
  int64_t done = 0;
  int64_t total = -1;  // -1 when the phone gave no size
  Phase phase = Phase::kReceiving;
};

struct FetchResult {
  std::string asset;
  std::string rid;
  std::string name;
  std::string path;    // for kSafe and kAlready
  std::string sha256;  // for kSafe and kAlready
  Status status = Status::kFailed;
  std::optional<Error> err;
};

struct DeleteOutcome {
  std::vector<std::string> deleted;
  std::vector<protocol::Kept> kept;
  std::optional<Error> err;  // a failed request; what came before it is above
};

struct EngineOptions {
  // Files with at least this many bytes still to come are hashed on a second
  // thread (with a second 1 MiB buffer) while they arrive; smaller ones on the
  // receiving thread, where handing chunks over would cost more than it gives.
  int64_t hashAsideFrom = 8 << 20;
  // Files with more than this many bytes still to come are flushed on a side
  // thread each time this many more have been written, so the disk writes
  // them while the rest arrives; 0 turns it off.
  int64_t flushAsideEvery = 32 << 20;
  // Files asked for in one delete request at most; the phone asks its user
  // once per request.
  size_t deleteBatch = 500;
  // How a deletion reads the copies back from the disk first.
  ReadBackOptions readBack{};
};

class Engine {
 public:
  // Fetches of different resources may run at once (FetchInOrder does), each
  // with one of the engine's buffers; everything else serves one task at a
  // time.
  Engine(std::shared_ptr<const phone::Client> phone, store::Store& store, std::string deviceId, std::string dest,
         EngineOptions opts = {});

  // Told of every step of every file, synchronously on the fetch's thread
  // (several at once while fetches overlap); may be empty.
  std::function<void(const transfer::Progress&)> onProgress;
  // Told on DeleteSafe's thread once before a deletion reads the copies back
  // (0 of total) and after each asset whose copies were read; total counts
  // the assets whose history and sizes hold. May be empty.
  std::function<void(int64_t checked, int64_t total)> onChecked;

  // Copies one resource, or finds it already safe. Failures are results.
  FetchResult Fetch(const Context& ctx, const protocol::Asset& asset, const protocol::Resource& res);
  // Every resource of the asset in order, also after one failed.
  std::vector<FetchResult> FetchAsset(const Context& ctx, const protocol::Asset& asset);

  // Asks the phone to delete the assets whose every file is proven safe on the
  // laptop, in requests of at most opts.deleteBatch items; an asset's items always
  // travel together. Every copy is read back from the disk and matched with
  // its recorded SHA-256 just before the request that names it
  // ("changed_on_laptop" when it differs). When ctx ends during a read-back,
  // that request is not sent and err is the context's; kept holds the
  // reasons found up to the first asset not checked. checks (a context under
  // ctx) ends the reading back alone: a request the phone already holds is
  // let finish, so that what the phone did is told; no later one is sent.
  DeleteOutcome DeleteSafe(const Context& ctx, const std::vector<protocol::Asset>& assets, const Context& checks);
  DeleteOutcome DeleteSafe(const Context& ctx, const std::vector<protocol::Asset>& assets) {
    return DeleteSafe(ctx, assets, ctx);
  }

  // The delete items of an asset as the history and the copies' sizes tell
  // them, or the reason it is not asked for ("not_safe",
  // "missing_on_laptop"); exactly one of the two is empty. The copies' bytes
  // are not read here.
  std::pair<std::vector<protocol::DeleteItem>, std::string> verifiedItems(const protocol::Asset& asset) const;

 private:
  struct Download {
    std::string sha256;
    int64_t size = 0;
    bool resumed = false;
  };
  // A 1 MiB buffer, lent for one fetch and taken back when it ends.
  class Lease;

  Result<Download> download(const Context& ctx, const std::string& partial, int64_t expected,
                            const protocol::Asset& asset, const protocol::Resource& res, std::span<uint8_t> buf);
  Result<void> makeFolders(std::string_view rel);
  // Flushes folder so that what was placed in it before the call lasts; files
  // placed in the same folder at the same moment share the flush.
  Result<void> syncFolder(const std::string& folder);
  void report(const transfer::Progress& p) const;
  // verifiedItems, with the copies to read back for the items.
  std::pair<std::vector<protocol::DeleteItem>, std::string> verifiedItems(const protocol::Asset& asset,
                                                                          std::vector<Copy>* copies) const;

  std::shared_ptr<const phone::Client> phone_;
  store::Store& store_;
  std::string deviceId_;
  std::string dest_;
  const EngineOptions opts_;
  std::mutex mu_;  // guards the three below
  // Buffers not lent out; as many are made as fetches ever ran at once.
  std::vector<std::unique_ptr<uint8_t[]>> freeBuffers_;
  // Folders below dest_ known to be flushed into their parents.
  std::set<std::string> durableDirs_;
  // One flush group per folder files are placed in (one per month folder).
  std::map<std::string, std::unique_ptr<FlushGroup>> folderFlushes_;
};

}  // namespace qk::transfer
