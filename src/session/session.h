// The Session: the one object behind the user interface. It knows the paired
// phones (through the store), the phones found or typed in, the open phones,
// the last listing of each library, the transfer job and the thumbnail worker,
// and it turns every failure into a session Error with a code.
//
// Locks: mu_ guards found_, clients_, libs_, access_ and job_. It is held only
// to read or change them and to build the phone list, never across network or
// disk work; the store's own lock is always taken after it. Methods ending in
// "Locked" expect mu_ held. "transfer" events are made under mu_ and handed to
// the emitter after it is released, one at a time and in order; the emitter
// should still only hand them on.
//
// Tasks: the transfer job's task, the automatic deletion after it and the
// thumbnail worker. Close stops the worker and waits for it; destroying the
// session also stops and joins the job's and the deletions' tasks, so the
// session must be destroyed before the store it uses.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/once.h"
#include "base/result.h"
#include "discovery/candidate.h"
#include "discovery/probe.h"
#include "phone/client.h"
#include "protocol/records.h"
#include "session/error.h"
#include "session/internal/tasks.h"
#include "session/records.h"
#include "session/thumbnail.h"
#include "store/store.h"
#include "transfer/engine.h"
#include "transfer/pipeline.h"

namespace qk::session {

namespace internal {
struct Job;
}  // namespace internal

// Hands an event ("transfer" or "delete") to the user interface.
using Emitter = std::function<void(std::string_view name, const Event& payload)>;

// Timing and sizes, the product's values by default; tests shorten them.
struct Options {
  std::chrono::milliseconds findBudget = std::chrono::seconds(3);        // Discover's search
  std::chrono::milliseconds probeLimit = std::chrono::seconds(8);        // AddAddress's probe
  std::chrono::milliseconds openLimit = std::chrono::seconds(8);         // Open's Info request, per address
  std::chrono::milliseconds emitEvery = std::chrono::milliseconds(150);  // unforced "transfer" events
  std::chrono::milliseconds speedWindow = std::chrono::seconds(3);       // samples kept for the speed
  std::chrono::milliseconds thumbLimit = std::chrono::seconds(30);       // the worker's fetch
  std::chrono::milliseconds keepThumbLimit = std::chrono::seconds(15);   // a deletion's fetch
  transfer::PipelineOptions pipeline;                                    // the job's overlapping fetches
  transfer::EngineOptions engine;                                        // the job's and deletions' engines
  size_t thumbQueue = 16384;                                             // entries waiting for the worker
  int keepThumbSlots = 3;                                                // a deletion's fetches at once
  int64_t pageSize = 500;                                                // assets per listing page
  int64_t maxPages = 2000;  // pages of one listing: a million assets, more than any phone holds
  phone::Options client;    // every phone client's limits
};

// What a deletion did, and the error that ended it early, if any; the result
// also holds what was deleted before the error.
struct DeleteOutcome {
  DeleteResult result;
  std::optional<qk::Error> err;
};

class Session {
 public:
  // emit may be empty. The store must outlive the session.
  static std::unique_ptr<Session> New(store::Store& store, std::string laptopName, Emitter emit = {},
                                      Options opts = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Stops the thumbnail worker, then cancels and joins the job's task and any
  // automatic deletion.
  ~Session();

  // Replaceable after creation; the session reaches them only through these.
  // The search for phones (Discover).
  std::function<std::vector<discovery::Candidate>(const Context&)> Find;
  // The check of a typed address (AddAddress): the candidate as the phone
  // describes itself, or the failure in err.
  std::function<discovery::ProbeResult(const Context&, const discovery::Candidate&)> Probe;
  // Free bytes at a folder (Start's space check).
  std::function<Result<int64_t>(const std::string&)> FreeSpace;

  // ---- the session, phones and settings ----
  // Stops the thumbnail worker and waits for it. Leaves a running job alone.
  void Close();
  std::vector<Phone> Phones();
  Result<void> SetDestination(std::string_view id, const std::string& path);
  Result<void> SetAutoDelete(std::string_view id, bool on);
  Result<void> Forget(std::string_view id);

  // ---- reaching a phone ----
  std::vector<Phone> Discover(const Context& ctx);
  Result<Phone> AddAddress(const Context& ctx, std::string_view text);
  // key is a Phone's key: a found phone's, or a stored phone's identifier.
  Result<Phone> Pair(const Context& ctx, std::string_view key, std::string_view code);
  Result<Opened> Open(const Context& ctx, std::string_view id);

  // ---- library view ----
  Result<std::vector<Item>> Library(const Context& ctx, std::string_view id);
  Result<session::Summary> Summary(std::string_view id);
  Result<void> SetKeep(std::string_view id, int months, std::string_view since);
  // The path of the asset's verified copy on the laptop.
  Result<std::string> PhotoFile(std::string_view id, std::string_view asset);

  // ---- transfer job ----
  Result<void> Start(std::string_view id, const std::vector<std::string>& assets);
  // Returns once the job's task has ended and its last event has gone out.
  Result<void> Pause();
  Result<void> Resume();
  // The current job's snapshot; none before the first Start.
  std::optional<session::Progress> Progress();
  // Whether a transfer runs, or a deletion does (a Delete call, or the
  // automatic one after a transfer, counted from before the transfer's last
  // event until before its "delete" event). For a shell that keeps the
  // laptop awake meanwhile.
  bool Busy();

  // ---- deletion on the phone ----
  DeleteOutcome Delete(const Context& ctx, std::string_view id, const std::vector<std::string>& assets);
  // Stops the deletions of this phone (asked for, or automatic) that are still
  // reading their copies back: nothing unchecked is asked for, and a request
  // the phone already holds is let finish. Nothing happens when none runs.
  void StopDelete(std::string_view id);

  // ---- thumbnails ----
  Result<Thumbnail> Thumb(const Context& ctx, std::string_view id, std::string_view asset, int64_t px);

  // The session code of an error: the first session Error's, else "connection".
  static Code CodeOf(const qk::Error& err) { return session::CodeOf(err); }

 private:
  using ClientPtr = std::shared_ptr<const phone::Client>;
  template <class V>
  using Map = std::map<std::string, V, std::less<>>;

  struct ThumbWork {
    ClientPtr c;
    std::string device;
    std::string asset;
  };

  Session(store::Store& store, std::string laptopName, Emitter emit, Options opts);

  // Free bytes at a folder; the default of FreeSpace.
  static Result<int64_t> freeSpace(const std::string& folder);

  std::vector<Phone> phonesLocked();
  // The phone with this key (or id) in a freshly built list, or unknown_phone.
  Result<Phone> phoneLocked(std::string_view key, bool byId);
  discovery::Transport transportOf(std::string_view host);
  // Makes a settings change on the stored record as it stands: unknown_phone
  // when the phone is no longer stored, disk when the save fails.
  Result<void> changeDevice(std::string_view id, const store::DeviceChange& change);
  // One attempt of Open; fails with ErrPairedAgain in the chain when the
  // phone was paired again while it answered.
  Result<Opened> openOnce(const Context& ctx, std::string_view id);
  // The open client and the stored record of a phone.
  Result<std::pair<ClientPtr, store::Device>> client(std::string_view id);

  std::vector<Item> items(std::string_view device);
  // The rows of a listing: its assets in order, then the gone ones.
  std::vector<Item> itemsOf(std::string_view device, const std::vector<protocol::Asset>& listing);
  Item item(std::string_view device, const protocol::Asset& asset) const;
  Result<std::vector<protocol::Asset>> assetsOf(std::string_view device, const std::vector<std::string>& ids);
  void reconcileGone(std::string_view device, const std::vector<protocol::Asset>& listed, bool partial);

  void runLocked(ClientPtr c, const std::string& destination);
  void run(Context ctx, std::shared_ptr<internal::Job> job, std::unique_ptr<transfer::Engine> engine, ClientPtr c,
           const std::string& destination);
  // Queues a "transfer" event (unless unforced and too soon after the last);
  // emitPending, called once mu_ is released, hands it on.
  void emitLocked(bool force);
  void emitPending();
  // For an event: the marks since the last event, and the event's number. For
  // a caller: every current mark, and the number of the last event made.
  session::Progress snapshotLocked(bool forEvent);
  std::vector<std::string> autoDeleteLocked(const internal::Job& job);
  void autoDelete(std::string device, std::vector<std::string> ids);

  std::string thumbPath(std::string_view device, std::string_view asset) const;
  Result<void> keepThumb(const Context& ctx, const ClientPtr& c, std::string_view device, std::string_view asset);
  void queueThumb(ClientPtr c, std::string device, std::string asset);
  void keepThumbs(const Context& ctx, const ClientPtr& c, std::string_view device,
                  const std::vector<protocol::Asset>& assets);
  Result<Thumbnail> keptThumb(std::string_view device, std::string_view asset) const;
  void thumbWorker();

  store::Store& store_;
  Emitter emit_;
  const std::string laptopName_;
  const Options opts_;

  std::mutex mu_;
  Map<discovery::Candidate> found_;
  Map<ClientPtr> clients_;
  Map<std::vector<protocol::Asset>> libs_;
  Map<std::string> access_;
  std::shared_ptr<internal::Job> job_;
  // Events made under mu_, waiting to be handed on outside it, in order.
  std::deque<std::pair<std::string_view, Event>> pending_;
  int64_t seq_ = 0;    // "transfer" events made so far
  std::mutex emitMu_;  // taken before mu_: one thread hands events on at a time
  int deletions_ = 0;  // deletions running, see Busy
  // The running deletions' stops of their read-back, by phone.
  std::multimap<std::string, Canceler, std::less<>> deleteChecks_;

  Once thumbOnce_;
  std::unique_ptr<BoundedQueue<ThumbWork>> thumbQ_;
  Context thumbCtx_ = Background();
  Canceler thumbStop_;
  Context thumbDone_ = Background();  // ends when the worker has ended: a one-shot signal
  Canceler fireThumbDone_;
  std::jthread thumbThread_;

  // Ends when the session is destroyed; the automatic deletion runs under it.
  Context life_ = Background();
  Canceler endLife_;
  internal::Tasks tasks_;
};

}  // namespace qk::session
