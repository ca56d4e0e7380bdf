// The transfer job: one phone's selection fetched oldest first on a task of
// its own, with throttled progress events, pause and resume, and the automatic
// deletion after a verified job.

#include "session/internal/job.h"
#include "platform/file_info.h"
#include "platform/keep_awake.h"
#include "platform/sys_error.h"
#include "protocol/error.h"
#include "session/internal/library.h"
#include "session/keep_window.h"
#include "session/session.h"
#include "transfer/engine.h"
#include "transfer/pipeline.h"

namespace qk::session {
namespace {

// Whether path names an existing folder; the lookup's failure when not.
Result<void> isFolder(const std::string& path) {
  auto info = QK_TRY(platform::Stat(path));
  if (info.kind != platform::FileKind::kFolder) return Fail(platform::NotFolderErr("stat", path));
  return {};
}

// The code that stops a job for a failure other than a mismatch or an asset
// that left the phone: told by where it happened, not by the system's error
// number, of which a failing disk has many (EIO, EROFS, EFBIG, a CRC error).
Code stopCode(const qk::Error& err, const std::string& destination) {
  if (protocol::HasCode(err, "unauthorized")) return Code::kNotPaired;
  if (platform::IsNoSpace(err)) return Code::kDiskFull;
  if (transfer::FailedOnLaptop(err)) return Code::kDisk;
  // A destination that went away (an unplugged drive) is the laptop's storage
  // failing, whatever the failed step said.
  if (!isFolder(destination)) return Code::kDisk;
  return Code::kConnection;
}

}  // namespace

Result<void> Session::Start(std::string_view id, const std::vector<std::string>& ids) {
  if (ids.empty()) return Fail(Err(Code::kNothingToMove));
  auto [c, device] = QK_TRY(client(id));
  if (device.destination.empty()) return Fail(Err(Code::kNoDestination));
  // A destination that is gone (say, on a drive that is not plugged in) is
  // never made again here: the copies would land where nobody looks.
  if (auto folder = isFolder(device.destination); !folder) return Fail(Err(Code::kNoDestination, folder.error()));
  auto assets = QK_TRY(assetsOf(device.id, ids));
  internal::OldestFirst(assets);

  auto job = std::make_shared<internal::Job>();
  job->device = device.id;
  int64_t needed = 0;
  bool unsized = false;
  for (const auto& a : assets) {
    const bool safe = item(device.id, a).safe;
    for (const auto& r : a.resources) {
      if (!r.size) {
        unsized = true;
        continue;
      }
      job->bytesTotal += *r.size;
      if (!safe) needed += *r.size;
    }
  }
  if (unsized) job->bytesTotal = 0;
  job->assets = std::move(assets);

  if (auto free = FreeSpace(device.destination); free && *free < needed) return Fail(Err(Code::kDiskFull));

  {
    std::lock_guard lock(mu_);
    if (job_ && job_->Running()) return Fail(Err(Code::kBusy));
    job_ = std::move(job);
    runLocked(std::move(c), device.destination);
  }
  emitPending();
  return {};
}

void Session::runLocked(ClientPtr c, const std::string& destination) {
  auto [ctx, cancel] = WithCancel(Background());
  job_->cancel = cancel;
  std::tie(job_->done, job_->closeDone) = WithCancel(Background());
  job_->state = JobState::kRunning;
  job_->errCode.reset();
  job_->samples.clear();
  emitLocked(true);
  auto engine = std::make_unique<transfer::Engine>(c, store_, job_->device, destination, opts_.engine);
  tasks_.Spawn([this, ctx = ctx, job = job_, engine = std::move(engine), c = std::move(c), destination]() mutable {
    run(ctx, std::move(job), std::move(engine), std::move(c), destination);
  });
}

void Session::run(Context ctx, std::shared_ptr<internal::Job> job, std::unique_ptr<transfer::Engine> engine,
                  ClientPtr c, const std::string& destination) {
  // A laptop left alone during a long copy must not suspend under it.
  platform::KeepAwake awake;
  // The assets in flight (their fetches overlap), by identifier: bytes of
  // their finished files and their bytes so far; under mu_. The job's current
  // is the sum of the latter.
  struct Flight {
    int64_t base = 0, bytes = 0;
  };
  std::map<std::string, Flight> flight;
  auto setCurrentLocked = [&] {
    job->current = 0;
    for (const auto& [id, f] : flight) job->current += f.bytes;
  };
  // This task's own end signal: a Resume after a stop gives the job a new one
  // while this task may still be on its way out.
  Canceler closeDone;
  std::vector<protocol::Asset> assets;
  size_t first = 0;
  {
    std::lock_guard lock(mu_);
    closeDone = job->closeDone;
    assets = job->assets;  // not changed while the job runs
    first = job->next;
  }
  bool stopped = false;  // under mu_; reports of fetches being cancelled are dropped then
  engine->onProgress = [&](const transfer::Progress& p) {
    {
      std::lock_guard lock(mu_);
      if (stopped) return;
      Flight& f = flight[p.asset];
      if (p.phase == transfer::Phase::kSafe) {
        f.base += p.done;
        f.bytes = f.base;
      } else {
        f.bytes = f.base + p.done;
      }
      setCurrentLocked();
      const auto now = Clock::now();
      job->samples.push_back({now, job->finished + job->current});
      while (job->samples.size() > 2 && now - job->samples.front().at > opts_.speedWindow) job->samples.pop_front();
      emitLocked(false);
    }
    emitPending();
  };

  auto started = [&](size_t i) {
    {
      std::lock_guard lock(mu_);
      const protocol::Asset& asset = assets[i];
      flight[asset.id] = {};
      if (flight.size() == 1) job->file = internal::FirstName(asset);  // the oldest in flight is shown
      setCurrentLocked();
      job->SetMark(asset.id, Mark::kSending);
      emitLocked(true);
    }
    emitPending();
  };

  auto done = [&](size_t i, std::vector<transfer::FetchResult> results) {
    std::unique_lock lock(mu_);
    const protocol::Asset& asset = assets[i];
    bool safe = true, stop = false;
    for (const auto& r : results) {
      if (r.status != transfer::Status::kFailed) continue;
      safe = false;
      const qk::Error err = r.err.value_or(NewError("the fetch failed"));
      if (ctx.Done()) {
        stop = true;  // paused by the user: no error code
      } else if (Is(err, transfer::ErrMismatch) || protocol::HasCode(err, "not_found")) {
        // Only this asset fails; the job goes on.
      } else {
        job->errCode = stopCode(err, destination);
        stop = true;
      }
    }
    if (stop) {
      // This asset and those after it that were in flight are fetched again
      // on Resume; what they left behind is taken up then.
      for (const auto& [id, f] : flight) job->SetMark(id, Mark::kCleared);
      flight.clear();
      job->current = 0;
      stopped = true;
      return false;
    }
    flight.erase(asset.id);
    const int64_t size = internal::GivenSize(asset);
    job->finished += size;
    ++job->next;
    if (safe) {
      queueThumb(c, job->device, asset.id);
      job->safe.push_back(asset.id);
      job->safeBytes += size;
      job->SetMark(asset.id, Mark::kVerified);
    } else {
      job->failed.push_back(asset.id);
      job->SetMark(asset.id, Mark::kFailed);
    }
    if (job->next < assets.size()) job->file = internal::FirstName(assets[job->next]);
    setCurrentLocked();
    emitLocked(false);
    lock.unlock();
    emitPending();
    return true;
  };

  transfer::FetchInOrder(*engine, ctx, assets, first, started, done, opts_.pipeline);

  std::unique_lock lock(mu_);
  if (stopped) {
    job->state = JobState::kPaused;
    emitLocked(true);
    lock.unlock();
    emitPending();
    closeDone();
    return;
  }
  job->state = job->failed.empty() ? JobState::kVerified : JobState::kFailed;
  std::vector<std::string> doomed = autoDeleteLocked(*job);
  // The automatic deletion counts as running from before the job's last
  // event, so whoever hears that event finds the session still busy.
  if (!doomed.empty()) ++deletions_;
  emitLocked(true);
  lock.unlock();
  emitPending();
  if (!doomed.empty()) {
    tasks_.Spawn([this, device = job->device, doomed = std::move(doomed)]() mutable {
      autoDelete(std::move(device), std::move(doomed));
    });
  }
  closeDone();
}

void Session::emitLocked(bool force) {
  const auto now = Clock::now();
  if (!force && job_->lastEmit && now - *job_->lastEmit < opts_.emitEvery) return;
  job_->lastEmit = now;
  pending_.emplace_back("transfer", Event(snapshotLocked(true)));
}

void Session::emitPending() {
  // One thread hands events on at a time, in the order they were made; the
  // session's lock is held only to take each from the queue, so no call
  // waits while an event is written out or a slow window takes it.
  std::lock_guard order(emitMu_);
  for (;;) {
    std::pair<std::string_view, Event> next;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return;
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    emit_(next.first, next.second);
  }
}

session::Progress Session::snapshotLocked(bool forEvent) {
  internal::Job& j = *job_;
  session::Progress p;
  p.device = j.device;
  p.state = j.state;
  p.done = static_cast<int64_t>(j.next);
  p.total = static_cast<int64_t>(j.assets.size());
  p.bytesDone = j.finished + j.current;
  p.bytesTotal = j.bytesTotal;
  if (j.Running()) p.file = j.file;
  // While the job runs its failures travel as marks; the list goes out whole
  // only once it stops, so that an event's size follows what changed.
  if (!j.Running()) p.failed = j.failed;
  p.failedCount = static_cast<int64_t>(j.failed.size());
  if (j.state == JobState::kVerified || j.state == JobState::kFailed) p.safe = j.safe;
  p.freedBytes = j.safeBytes;
  p.error = j.errCode;
  if (j.Running() && j.samples.size() >= 2) {
    const auto& oldest = j.samples.front();
    const auto& newest = j.samples.back();
    const double seconds = std::chrono::duration<double>(newest.at - oldest.at).count();
    if (seconds > 0) p.speed = static_cast<double>(newest.bytes - oldest.bytes) / seconds;
  }
  if (forEvent) {
    // Every subscriber sees every event, so each event carries the marks
    // since the one before it.
    p.marks = std::exchange(j.marks, {});
    p.seq = ++seq_;
  } else {
    // Whoever asks (a page starting, or one whose event stream was cut) gets
    // every asset's current mark, and the number of the last event they hold.
    p.marks = j.allMarks;
    p.seq = seq_;
  }
  return p;
}

Result<void> Session::Pause() {
  Context done = Background();
  {
    std::lock_guard lock(mu_);
    if (!job_ || !job_->Running()) return Fail(Err(Code::kNoTransfer));
    job_->cancel();
    done = job_->done;
  }
  done.Wait();
  return {};
}

Result<void> Session::Resume() {
  std::shared_ptr<internal::Job> job;
  {
    std::lock_guard lock(mu_);
    if (!job_ || job_->Running() || job_->state == JobState::kVerified) return Fail(Err(Code::kNoTransfer));
    if (job_->state == JobState::kFailed && job_->next == job_->assets.size()) {
      // Try again only what failed.
      std::vector<protocol::Asset> retry;
      for (const auto& a : job_->assets) {
        if (std::find(job_->failed.begin(), job_->failed.end(), a.id) != job_->failed.end()) retry.push_back(a);
      }
      job_->assets = std::move(retry);
      job_->next = 0;
      job_->failed.clear();
      job_->safe.clear();
      job_->safeBytes = 0;
      job_->finished = 0;
      job_->bytesTotal = 0;
      for (const auto& a : job_->assets) job_->bytesTotal += internal::GivenSize(a);
    }
    job = job_;
  }
  auto [c, device] = QK_TRY(client(job->device));
  {
    std::lock_guard lock(mu_);
    if (job_ != job || job_->Running()) return Fail(Err(Code::kBusy));
    runLocked(std::move(c), device.destination);
  }
  emitPending();
  return {};
}

std::optional<session::Progress> Session::Progress() {
  std::lock_guard lock(mu_);
  if (!job_) return std::nullopt;
  return snapshotLocked(false);
}

bool Session::Busy() {
  std::lock_guard lock(mu_);
  return (job_ && job_->Running()) || deletions_ > 0;
}

std::vector<std::string> Session::autoDeleteLocked(const internal::Job& job) {
  if (job.state != JobState::kVerified || job.safe.empty()) return {};
  auto device = store_.Device(job.device);
  if (!device || !device->autoDelete) return {};
  const std::string cutoff =
      KeepCutoff(std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now()), *device);
  std::map<std::string_view, std::string_view> created;
  for (const auto& a : job.assets) created.emplace(a.id, a.created);
  std::vector<std::string> doomed;
  for (const auto& id : job.safe) {
    if (!KeptOnPhone(created[id], cutoff)) doomed.push_back(id);
  }
  return doomed;
}

void Session::autoDelete(std::string device, std::vector<std::string> ids) {
  DeleteOutcome out = Delete(life_, device, ids);
  {
    std::lock_guard lock(mu_);
    --deletions_;
  }
  DeleteEvent ev;
  ev.device = std::move(device);
  ev.result = std::move(out.result);
  if (out.err) ev.error = CodeOf(*out.err);
  {
    std::lock_guard lock(mu_);
    pending_.emplace_back("delete", Event(std::move(ev)));
  }
  emitPending();
}

}  // namespace qk::session
