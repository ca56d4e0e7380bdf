// The thumbnail cache: the phone's thumbnail of every safe asset kept in the
// settings folder, so gone assets keep their picture; a worker that fills it
// in the background.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/hex.h"
#include "base/sha256.h"
#include "platform/entries.h"
#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/rename.h"
#include "platform/sys_error.h"
#include "protocol/rules.h"
#include "session/session.h"

namespace qk::session {
namespace {

constexpr size_t kThumbMax = 1 << 20;  // bytes kept of one thumbnail
constexpr int64_t kKeptPx = 256;

// Creates path and its missing parents with mode 0700.
Result<void> makeDirs(const std::string& path) {
  if (platform::Stat(path)) return {};
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) QK_TRY(makeDirs(path.substr(0, slash)));
  if (auto made = platform::MakeDir(path, 0700); !made && !platform::IsExist(made.error())) return Fail(made.error());
  return {};
}

// A temporary name of this fetch's own, so two fetches of the same thumbnail
// never write into one file.
std::string tempName(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}.{}-{}.tmp", path, ::getpid(), counter.fetch_add(1));
}

}  // namespace

std::string Session::thumbPath(std::string_view device, std::string_view asset) const {
  const auto d = Sha256Of(device);
  const auto a = Sha256Of(asset);
  return fmt::format("{}/thumbs/{}/{}.jpg", store_.Dir(), Hex(std::span(d).first(8)), Hex(std::span(a).first(16)));
}

Result<void> Session::keepThumb(const Context& ctx, const ClientPtr& c, std::string_view device,
                                std::string_view asset) {
  const std::string path = thumbPath(device, asset);
  if (platform::StatNoFollow(path)) return {};
  auto answer = QK_TRY(c->Thumb(ctx, asset, kKeptPx));
  auto bytes = answer.ReadUpTo(ctx, kThumbMax);
  answer.Close();
  if (!bytes) return Fail(bytes.error());
  QK_TRY(makeDirs(path.substr(0, path.find_last_of('/'))));
  const std::string tmp = tempName(path);
  {
    platform::File file = QK_TRY(platform::File::Open(tmp, platform::File::Mode::kWriteTruncate, 0600));
    auto written = file.Write(*bytes);
    (void)file.Close();
    if (!written) {
      (void)platform::RemoveFile(tmp);
      return Fail(written.error());
    }
  }
  if (auto moved = platform::RenameReplacing(tmp, path); !moved) {
    (void)platform::RemoveFile(tmp);
    return Fail(moved.error());
  }
  return {};
}

void Session::queueThumb(ClientPtr c, std::string device, std::string asset) {
  thumbOnce_.Do([this] {
    thumbQ_ = std::make_unique<BoundedQueue<ThumbWork>>(opts_.thumbQueue);
    thumbThread_ = std::jthread([this] { thumbWorker(); });
  });
  // Without a queue the session was closed first; a full queue drops the entry.
  if (thumbQ_) (void)thumbQ_->TryPush(ThumbWork{std::move(c), std::move(device), std::move(asset)});
}

void Session::thumbWorker() {
  for (;;) {
    std::optional<ThumbWork> work = thumbQ_->Pop(thumbCtx_);
    if (!work) break;
    auto [ctx, cancel] = WithTimeout(thumbCtx_, opts_.thumbLimit);
    (void)keepThumb(ctx, work->c, work->device, work->asset);  // not cached now; a later queueing tries again
    cancel();
  }
  fireThumbDone_();
}

void Session::keepThumbs(const Context& ctx, const ClientPtr& c, std::string_view device,
                         const std::vector<protocol::Asset>& assets) {
  // A few fetches at once, taking the assets in order; each with a limit of
  // its own, derived from the caller's context rather than the worker's.
  std::atomic<size_t> next{0};
  auto fetch = [&] {
    for (size_t i; (i = next.fetch_add(1)) < assets.size() && !ctx.Done();) {
      auto [limited, cancel] = WithTimeout(ctx, opts_.keepThumbLimit);
      (void)keepThumb(limited, c, device, assets[i].id);  // a failure only leaves it uncached
      cancel();
    }
  };
  const size_t slots = std::min(assets.size(), static_cast<size_t>(std::max(opts_.keepThumbSlots, 1)));
  std::vector<std::jthread> fetches;
  for (size_t i = 1; i < slots; ++i) fetches.emplace_back(fetch);
  fetch();
}

Result<Thumbnail> Session::keptThumb(std::string_view device, std::string_view asset) const {
  const std::string path = thumbPath(device, asset);
  auto file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file) return Fail(Err(Code::kNotFound, file.error()));
  return Thumbnail::FromFile(std::move(*file));
}

Result<Thumbnail> Session::Thumb(const Context& ctx, std::string_view id, std::string_view asset, int64_t px) {
  if (!protocol::ValidID(asset)) return Fail(Err(Code::kBadRequest));
  // The phone is not asked for an asset it no longer has.
  if (store_.GoneFrom(id, asset)) return keptThumb(id, asset);
  auto reached = client(id);
  if (!reached) return keptThumb(id, asset);
  auto answer = reached->first->Thumb(ctx, asset, px);
  if (answer) return Thumbnail(std::move(*answer));
  if (auto kept = keptThumb(id, asset)) return kept;
  return Fail(answer.error());
}

}  // namespace qk::session
