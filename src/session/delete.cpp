// Deleting from the phone what the history proves safe, outside the keep
// window, and recording every deletion in the gone log.
#include <unordered_set>

#include "platform/keep_awake.h"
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
  if (e->code == "delete_off") return Code::kDeleteOff;
  if (e->code == "delete_unsupported") return Code::kDeleteUnsupported;
  if (e->code == "cancelled") return Code::kCancelled;
  if (e->code == "busy") return Code::kDeleteBusy;
  if (e->code == "unauthorized") return Code::kNotPaired;
  return Code::kUnreachable;
}

}  // namespace

DeleteOutcome Session::Delete(const Context& ctx, std::string_view id, const std::vector<std::string>& ids) {
  {
    std::lock_guard lock(mu_);
    ++deletions_;
  }
  struct Counted {
    Session& s;
    ~Counted() {
      std::lock_guard lock(s.mu_);
      --s.deletions_;
    }
  } counted{*this};
  if (ids.empty()) return {{}, Err(Code::kBadRequest, "nothing to delete")};
  auto reached = client(id);
  if (!reached) return {{}, reached.error()};
  auto& [c, device] = *reached;
  auto assets = assetsOf(device.id, ids);
  if (!assets) return {{}, assets.error()};

  const std::string cutoff =
      KeepCutoff(std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now()), device);
  int64_t inWindow = 0;
  std::vector<protocol::Asset> candidates;
  for (auto& a : *assets) {
    if (KeptOnPhone(a.created, cutoff)) {
      ++inWindow;
    } else {
      candidates.push_back(std::move(a));
    }
  }
  internal::OldestFirst(candidates);
  DeleteOutcome out;
  if (candidates.empty()) {
    out.result.kept = std::map<std::string, int64_t>{{"keep_window", inWindow}};
    return out;
  }

  // The person may stop the reading back (StopDelete), from here on.
  auto [checks, stopChecks] = WithCancel(ctx);
  std::multimap<std::string, Canceler, std::less<>>::iterator listed;
  {
    std::lock_guard lock(mu_);
    listed = deleteChecks_.emplace(device.id, stopChecks);
  }
  struct Unlisted {
    Session& s;
    std::multimap<std::string, Canceler, std::less<>>::iterator at;
    ~Unlisted() {
      std::lock_guard lock(s.mu_);
      s.deleteChecks_.erase(at);
    }
  } unlisted{*this, listed};

  // The phone asks its user about every batch: the laptop waits awake.
  platform::KeepAwake awake;
  // The library still shows these once the phone has let them go.
  keepThumbs(ctx, c, device.id, candidates);

  transfer::Engine engine(c, store_, device.id, device.destination, opts_.engine);
  // Reading the copies back can take minutes for many gigabytes: the page
  // hears how far it is, at most every emitEvery besides its first and last.
  CheckingEvent checking{device.id};
  std::optional<Clock::time_point> lastTold;
  auto tell = [&](bool force) {
    const auto now = Clock::now();
    if (!force && lastTold && now - *lastTold < opts_.emitEvery) return;
    lastTold = now;
    {
      std::lock_guard lock(mu_);
      pending_.emplace_back("checking", Event(checking));
    }
    emitPending();
  };
  engine.onChecked = [&](int64_t n, int64_t total) {
    checking.checked = n;
    checking.total = total;
    tell(n == 0 || n == total);
  };
  transfer::DeleteOutcome deleted = engine.DeleteSafe(ctx, candidates, checks);
  if (lastTold) {
    checking.ended = true;
    tell(true);
  }

  std::map<std::string, int64_t> kept;
  if (inWindow > 0) kept["keep_window"] = inWindow;
  for (const auto& k : deleted.kept) ++kept[k.reason];
  out.result.kept = std::move(kept);
  out.result.deleted = deleted.deleted;

  const Time now = Now();
  std::vector<store::Gone> records;
  for (const auto& asset : deleted.deleted) records.push_back({device.id, asset, now, "quaylark", false});
  (void)store_.MarkGoneAll(records);  // the deletion stands; one flush for the whole answer
  const std::unordered_set<std::string_view> gone(deleted.deleted.begin(), deleted.deleted.end());
  for (const auto& a : candidates) {
    if (gone.contains(a.id)) out.result.freedBytes += internal::GivenSize(a);
  }
  if (!gone.empty()) {
    std::lock_guard lock(mu_);
    if (auto l = libs_.find(device.id); l != libs_.end()) {
      std::erase_if(l->second, [&](const protocol::Asset& a) { return gone.contains(a.id); });
    }
  }
  if (deleted.err) {
    // Stopped by this laptop (the person's stop, or the program closing), not by the phone.
    const Code code = Is(*deleted.err, ErrCanceled) ? Code::kCancelled : deleteCode(*deleted.err);
    out.err = Err(code, *deleted.err);
    out.result.error = code;
  }
  return out;
}

void Session::StopDelete(std::string_view id) {
  std::vector<Canceler> stops;
  {
    std::lock_guard lock(mu_);
    auto [first, last] = deleteChecks_.equal_range(id);
    for (auto it = first; it != last; ++it) stops.push_back(it->second);
  }
  for (const auto& stop : stops) stop();
}

}  // namespace qk::session
