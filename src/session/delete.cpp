// Deleting from the phone what the history proves safe, outside the keep
// window, and recording every deletion in the gone log.
#include <unordered_set>

#include "protocol/error.h"
#include "session/internal/library.h"
#include "session/keep_window.h"
#include "session/session.h"
#include "transfer/engine.h"

namespace qk::session {
namespace {

// The session code of a failed deletion request.
Code deleteCode(const qk::Error& err) {
  const protocol::Error* e = As<protocol::Error>(err);
  if (!e) return Code::kUnreachable;
  if (e->Code == "delete_off") return Code::kDeleteOff;
  if (e->Code == "delete_unsupported") return Code::kDeleteUnsupported;
  if (e->Code == "cancelled") return Code::kCancelled;
  if (e->Code == "busy") return Code::kDeleteBusy;
  if (e->Code == "unauthorized") return Code::kNotPaired;
  return Code::kUnreachable;
}

}  // namespace

DeleteOutcome Session::Delete(const Context& ctx, std::string_view id, const std::vector<std::string>& ids) {
  if (ids.empty()) return {{}, Err(Code::kBadRequest, "nothing to delete")};
  auto reached = client(id);
  if (!reached) return {{}, reached.error()};
  auto& [c, device] = *reached;
  auto assets = assetsOf(device.id, ids);
  if (!assets) return {{}, assets.error()};

  const std::string cutoff =
      keepCutoff(std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now()), device);
  int64_t inWindow = 0;
  std::vector<protocol::Asset> candidates;
  for (auto& a : *assets) {
    if (keptOnPhone(a.Created, cutoff)) {
      ++inWindow;
    } else {
      candidates.push_back(std::move(a));
    }
  }
  internal::oldestFirst(candidates);
  DeleteOutcome out;
  if (candidates.empty()) {
    out.result.kept = std::map<std::string, int64_t>{{"keep_window", inWindow}};
    return out;
  }

  // The library still shows these once the phone has let them go.
  keepThumbs(ctx, c, device.id, candidates);

  transfer::Engine engine(c, store_, device.id, device.destination);
  transfer::DeleteOutcome deleted = engine.DeleteSafe(ctx, candidates);

  std::map<std::string, int64_t> kept;
  if (inWindow > 0) kept["keep_window"] = inWindow;
  for (const auto& k : deleted.Kept) ++kept[k.Reason];
  out.result.kept = std::move(kept);
  out.result.deleted = deleted.Deleted;

  const Time now = Now();
  for (const auto& asset : deleted.Deleted) {
    (void)store_.MarkGone(store::Gone{device.id, asset, now, "quaylark", false});  // the deletion stands
  }
  const std::unordered_set<std::string_view> gone(deleted.Deleted.begin(), deleted.Deleted.end());
  for (const auto& a : candidates) {
    if (gone.contains(a.ID)) out.result.freedBytes += internal::givenSize(a);
  }
  if (!gone.empty()) {
    std::lock_guard lock(mu_);
    if (auto l = libs_.find(device.id); l != libs_.end()) {
      std::erase_if(l->second, [&](const protocol::Asset& a) { return gone.contains(a.ID); });
    }
  }
  if (deleted.Err) out.err = Err(deleteCode(*deleted.Err), *deleted.Err);
  return out;
}

}  // namespace qk::session
