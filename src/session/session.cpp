/*
 * Builds and tears down the session and serves the phone list and each phone's settings. The
 * constructor sets up three cancel pairs (the thumbnail worker's stop, its one-shot done signal
 * and the session's life) and the default Find, Probe and FreeSpace from the options. phonesLocked
 * merges the stored paired phones with found_ and clients_ under mu_; Phones and phoneLocked read
 * that list. Forget clears the in-memory state, removes the stored record, then clears again.
 */
#include "session/session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "base/utf8.h"
#include "discovery/find.h"
#include "platform/file_info.h"
#include "platform/free_space.h"
#include "platform/sys_error.h"
#include "session/internal/job.h"
#include "session/keep_window.h"
#include "usbmux/usbmux.h"

namespace qk::session {

std::unique_ptr<Session> Session::New(store::Store& store, std::string laptopName, Emitter emit, Options opts) {
  return std::unique_ptr<Session>(new Session(store, std::move(laptopName), std::move(emit), std::move(opts)));
}

Session::Session(store::Store& store, std::string laptopName, Emitter emit, Options opts)
    : store_(store),
      emit_(emit ? std::move(emit) : Emitter([](std::string_view, const Event&) {})),
      laptopName_(std::move(laptopName)),
      opts_(std::move(opts)) {
  std::tie(thumbCtx_, thumbStop_) = WithCancel(Background());
  std::tie(thumbDone_, fireThumbDone_) = WithCancel(Background());
  std::tie(life_, endLife_) = WithCancel(Background());
  // The lambdas capture copies of the option values, not this.
  Find = [budget = opts_.findBudget](const Context& ctx) { return discovery::Find(ctx, budget); };
  Probe = [limit = opts_.probeLimit](const Context& ctx, const discovery::Candidate& c) {
    return discovery::Probe(ctx, limit, c);
  };
  FreeSpace = &Session::freeSpace;
}

Session::~Session() {
  Close();
  std::shared_ptr<internal::Job> job;
  {
    std::lock_guard lock(mu_);
    job = job_;
    // The job is only cancelled under mu_; its task is joined at the end, after the lock is
    // released.
    if (job && job->Running()) job->cancel();
  }
  // The automatic deletion runs under life_, so life_ must end before Join can return.
  endLife_();
  tasks_.Join();
}

Result<int64_t> Session::freeSpace(const std::string& folder) { return platform::FreeSpace(folder); }

void Session::Close() {
  thumbStop_();
  // Consumes the once-guard when no thumbnail was ever queued: the worker is
  // never started, and a later queueThumb finds no queue.
  thumbOnce_.Do([this] { fireThumbDone_(); });
  // Blocks until fireThumbDone_ has fired, by the once-guard above or when the worker ends.
  thumbDone_.Wait();
  if (thumbThread_.joinable()) thumbThread_.join();
}

std::vector<Phone> Session::phonesLocked() {
  std::vector<Phone> list;
  std::set<std::string, std::less<>> listed;
  const auto now = std::chrono::system_clock::now();
  for (const store::Device& d : store_.Devices()) {
    Phone p;
    p.key = p.id = d.id;
    p.name = d.name;
    p.model = d.model;
    p.os = d.os;
    p.host = d.host;
    p.port = d.port;
    p.transport = "wifi";
    p.paired = true;
    // substr from 0 never throws; a fingerprint shorter than 16 characters is kept whole.
    p.fpPrefix = d.fingerprint.substr(0, 16);
    p.destination = d.destination;
    p.autoDelete = d.autoDelete;
    p.keepMonths = d.keepMonths;
    p.keepSince = d.keepSince;
    p.keepCutoff = KeepCutoff(std::chrono::time_point_cast<SysTime::duration>(now), d);
    // A found entry replaces the stored address with where the phone was last seen, and marks it
    // online.
    if (auto f = found_.find(d.id); f != found_.end()) {
      p.host = f->second.host;
      p.port = f->second.port;
      p.transport = discovery::TransportText(f->second.transport);
      p.online = true;
    }
    if (clients_.contains(d.id)) p.online = true;
    listed.insert(d.id);
    list.push_back(std::move(p));
  }
  // Found phones that are not paired; their key is the device identifier or, without one, the
  // address.
  for (const auto& [key, c] : found_) {
    if (listed.contains(key)) continue;
    Phone p;
    p.key = key;
    p.id = c.deviceId;
    p.name = c.name;
    p.os = c.os;
    p.host = c.host;
    p.port = c.port;
    p.transport = discovery::TransportText(c.transport);
    p.fpPrefix = c.fpPrefix;
    p.online = true;
    list.push_back(std::move(p));
  }
  for (Phone& p : list) {
    // A USB multiplexer host means cable for paired and found phones alike.
    if (usbmux::SerialOf(p.host).second) {
      p.usb = true;
      p.transport = "cable";
    }
  }
  // Order: online first, then cable, then paired, then name ignoring case; e.g. an online unpaired
  // "b" comes before an offline paired "A". Ties keep the store's order.
  std::stable_sort(list.begin(), list.end(), [](const Phone& a, const Phone& b) {
    if (a.online != b.online) return a.online;
    const bool ac = a.transport == "cable", bc = b.transport == "cable";
    if (ac != bc) return ac;
    if (a.paired != b.paired) return a.paired;
    return ToLowerSimple(a.name) < ToLowerSimple(b.name);
  });
  return list;
}

Result<Phone> Session::phoneLocked(std::string_view key, bool byId) {
  for (Phone& p : phonesLocked()) {
    if ((byId ? p.id : p.key) == key) return std::move(p);
  }
  return Fail(Err(Code::kUnknownPhone));
}

std::vector<Phone> Session::Phones() {
  std::lock_guard lock(mu_);
  return phonesLocked();
}

Result<void> Session::SetDestination(std::string_view id, const std::string& path) {
  // The phone's existence is checked first, so unknown_phone wins over a bad path.
  if (!store_.Device(id)) return Fail(Err(Code::kUnknownPhone));
  if (path.empty()) return Fail(Err(Code::kNoDestination));
  auto info = platform::Stat(path);
  if (!info) return Fail(Err(Code::kNoDestination, info.error()));
  if (info->kind != platform::FileKind::kFolder) return Fail(Err(Code::kNoDestination));
  return changeDevice(id, {.destination = path});
}

Result<void> Session::SetAutoDelete(std::string_view id, bool on) { return changeDevice(id, {.autoDelete = on}); }

Result<void> Session::changeDevice(std::string_view id, const store::DeviceChange& change) {
  auto changed = store_.ChangeDevice(id, change);
  // Only ErrNoDevice means unknown_phone; any other store failure is reported as disk.
  if (!changed && Is(changed.error(), store::ErrNoDevice)) return Fail(Err(Code::kUnknownPhone));
  if (!changed) return Fail(Err(Code::kDisk, changed.error()));
  return {};
}

Result<void> Session::Forget(std::string_view id) {
  if (!store_.Device(id)) return Fail(Err(Code::kUnknownPhone));
  {
    std::lock_guard lock(mu_);
    // A running job on this phone makes Forget fail with busy, leaving everything in place.
    if (job_ && job_->device == id && job_->Running()) return Fail(Err(Code::kBusy));
    if (auto c = clients_.find(id); c != clients_.end()) {
      c->second->Close();
      clients_.erase(c);
    }
    if (auto l = libs_.find(id); l != libs_.end()) libs_.erase(l);
    if (auto f = found_.find(id); f != found_.end()) found_.erase(f);
  }
  if (auto forgot = store_.ForgetDevice(id); !forgot) return Fail(Err(Code::kDisk, forgot.error()));
  // An Open or a listing that was under way may have put back what was
  // cleared above; once the store no longer has the phone, none can.
  std::lock_guard lock(mu_);
  // If the phone was stored again meanwhile, its new client and listing are left alone.
  if (!store_.Device(id)) {
    if (auto c = clients_.find(id); c != clients_.end()) {
      c->second->Close();
      clients_.erase(c);
    }
    if (auto l = libs_.find(id); l != libs_.end()) libs_.erase(l);
  }
  return {};
}

}  // namespace qk::session
