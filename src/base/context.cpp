/*
 * Implements Context on a shared ContextState holding the first error, the deadline and the
 * pending OnDone callbacks keyed by registration order. Cancel records the error once, takes every
 * pending callback out under the lock, and runs them after releasing it. A child registers a
 * callback on its parent that cancels it with the parent's reason, and keeps that Registration
 * until it ends itself. Deadlines go to a single Timer thread that holds only weak references.
 * Background is a Context with no state.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace qk {
namespace detail {

// A callback's lifecycle goes kPending to kRunning to kDone when it runs, or kPending to kStopped
// when dropped first; the context's map and the Registration share the slot.
struct CallbackSlot {
  enum class Phase { kPending, kRunning, kDone, kStopped };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::kPending;
  // Lets a Stop called from inside the callback, on the same thread, return instead of waiting for
  // itself.
  std::thread::id runner;
  std::function<void()> fn;
  // Weak, so an outstanding Registration does not keep its context alive.
  std::weak_ptr<ContextState> owner;
  uint64_t id = 0;

  void Run() {
    {
      std::lock_guard lock(mu);
      // Whichever of Run and Stop takes the slot first wins: a stopped slot never runs, and a run
      // slot never runs twice.
      if (phase != Phase::kPending) return;
      phase = Phase::kRunning;
      runner = std::this_thread::get_id();
    }
    // Runs without the slot lock, so the callback may call Stop on its own registration and
    // another thread's Stop can wait on cv.
    fn();
    std::lock_guard lock(mu);
    fn = nullptr;
    phase = Phase::kDone;
    cv.notify_all();
  }
};

struct ContextState : std::enable_shared_from_this<ContextState> {
  mutable std::mutex mu;
  std::condition_variable doneCv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::shared_ptr<CallbackSlot>> callbacks;
  uint64_t nextId = 1;
  // The registration on the parent that ends this context; dropped when this
  // context ends first, so long-lived parents do not collect dead children.
  Registration parentLink;

  // The first reason wins. The callbacks run in ascending id, that is registration, order and
  // outside mu, so they may call Err or OnDone, or create children of this context, without
  // deadlocking.
  void Cancel(const Error& why) {
    std::map<uint64_t, std::shared_ptr<CallbackSlot>> run;
    Registration link;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      run.swap(callbacks);
      // Moved out so the link is dropped after mu is released. When the parent's callback is what
      // is cancelling this context, that Stop runs on the same thread and returns without waiting.
      link = std::move(parentLink);
      doneCv.notify_all();
    }
    for (auto& [id, slot] : run) slot->Run();
    // link goes out of scope here: the parent forgets this child.
  }

  // On an already-ended context, fn runs at once on the caller's thread and the slot stays out of
  // the map with id 0.
  std::shared_ptr<CallbackSlot> Add(std::function<void()> fn) {
    auto slot = std::make_shared<CallbackSlot>();
    slot->fn = std::move(fn);
    slot->owner = weak_from_this();
    {
      std::lock_guard lock(mu);
      if (!err) {
        slot->id = nextId++;
        callbacks.emplace(slot->id, slot);
        return slot;
      }
    }
    slot->Run();
    return slot;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu);
    callbacks.erase(id);
  }
};

// One thread serves every deadline.
class Timer {
 public:
  static Timer& Get() {
#ifdef _WIN32
    // Never destroyed: when Windows destroys statics at exit it has already
    // ended every other thread, and joining this one would wait forever.
    static Timer* timer = new Timer;
    return *timer;
#else
    static Timer timer;
    return timer;
#endif
  }

  // A weak reference, so a context dropped before its deadline is skipped rather than kept alive;
  // the notify lets the loop recheck the earliest entry.
  void Add(Clock::time_point at, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    queue_.push(Entry{at, std::move(state)});
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::weak_ptr<ContextState> state;
    // With std::greater this makes the queue's top the earliest deadline.
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  // thread_ is the last member, so mu_, cv_ and queue_ are built before loop starts.
  Timer() : thread_([this](std::stop_token stop) { loop(stop); }) {}
  // After the stop request and wake-up, the jthread's destructor joins the loop.
  ~Timer() {
    thread_.request_stop();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }

  void loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        continue;
      }
      auto at = queue_.top().at;
      if (Clock::now() < at) {
        // Wakes early when a newly added entry is earlier than at, so a shorter deadline is not
        // held behind a longer one.
        cv_.wait_until(lock, stop, at, [&] { return queue_.top().at < at; });
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      // Cancel runs callbacks that may create contexts with deadlines; those call Add and take
      // mu_, so holding it here would deadlock.
      lock.unlock();
      state->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::jthread thread_;
};

struct ContextAccess {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.state_; }
  static Canceler MakeCanceler(std::shared_ptr<ContextState> s) { return Canceler(std::move(s)); }
  static Registration MakeRegistration(std::shared_ptr<CallbackSlot> s) { return Registration(std::move(s)); }

  // A requested deadline no earlier than the parent's is dropped. With a parent at now+20ms and a
  // request of now+1h, the child reports the parent's deadline and gets no timer entry of its own.
  // A request of now+10ms under now+1h is kept and queued.
  static std::pair<Context, Canceler> NewChild(const Context& parent, std::optional<Clock::time_point> deadline) {
    auto state = std::make_shared<ContextState>();
    const auto& p = State(parent);
    auto parentDeadline = parent.Deadline();
    if (parentDeadline && (!deadline || *parentDeadline <= *deadline)) {
      // The parent ends first; its end reaches this child.
      deadline.reset();
    }
    state->deadline = deadline ? deadline : parentDeadline;
    std::weak_ptr<ContextState> weak = state;
    // Holds the child weakly so the parent does not keep it alive, and copies the parent's reason,
    // e.g. "phone gone", falling back to ErrCanceled. For a Background parent no callback is
    // registered, so the null p is never used.
    auto link = parent.OnDone([weak, p] {
      if (auto s = weak.lock()) {
        std::optional<Error> why;
        {
          std::lock_guard lock(p->mu);
          why = p->err;
        }
        s->Cancel(why.value_or(ErrCanceled));
      }
    });
    {
      std::lock_guard lock(state->mu);
      // If the parent had already ended, the callback ran at once and the child is ended, so the
      // link is simply dropped at the end of this function.
      if (!state->err) state->parentLink = std::move(link);
    }
    if (deadline) {
      // A deadline already passed ends the child at once, without a Timer entry.
      if (*deadline <= Clock::now()) {
        state->Cancel(ErrDeadlineExceeded);
      } else {
        Timer::Get().Add(*deadline, state);
      }
    }
    return {Make(state), MakeCanceler(state)};
  }
};

}  // namespace detail

using detail::ContextAccess;

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Stop();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Registration::~Registration() { Stop(); }

// Returns true only when a pending callback was removed. A callback running on another thread is
// waited for; one running on this thread is not, since that would wait on itself. Moving slot_ out
// makes a second Stop return false at once.
bool Registration::Stop() {
  auto slot = std::move(slot_);
  if (!slot) return false;
  std::unique_lock lock(slot->mu);
  using Phase = detail::CallbackSlot::Phase;
  if (slot->phase == Phase::kPending) {
    slot->phase = Phase::kStopped;
    slot->fn = nullptr;
    lock.unlock();
    // Removal from the owner's map happens after the slot lock is released; a destroyed owner
    // needs none.
    if (auto owner = slot->owner.lock()) owner->Remove(slot->id);
    return true;
  }
  if (slot->phase == Phase::kRunning && slot->runner != std::this_thread::get_id()) {
    slot->cv.wait(lock, [&] { return slot->phase == Phase::kDone; });
  }
  return false;
}

// The slot stays in the context's map and runs when the context ends; nothing can stop it
// afterwards.
void Registration::Detach() { slot_.reset(); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_) {
    // Background never ends: nothing to register.
    return Registration();
  }
  return ContextAccess::MakeRegistration(state_->Add(std::move(fn)));
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // Background never ends
  }
  std::unique_lock lock(state_->mu);
  state_->doneCv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    // Background never ends, so the full d passes and the answer is false.
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->doneCv.wait_for(lock, d, [&] { return state_->err.has_value(); });
}

void Canceler::Cancel(const Error& cause) const {
  if (state_) state_->Cancel(cause);
}

Context Background() { return ContextAccess::Make(nullptr); }

std::pair<Context, Canceler> WithCancel(const Context& parent) { return ContextAccess::NewChild(parent, std::nullopt); }

std::pair<Context, Canceler> WithTimeout(const Context& parent, Clock::duration d) {
  return ContextAccess::NewChild(parent, Clock::now() + d);
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, Clock::time_point t) {
  return ContextAccess::NewChild(parent, t);
}

// The same child as WithCancel; every Canceler already accepts a cause.
std::pair<Context, Canceler> WithCancelCause(const Context& parent) { return WithCancel(parent); }

Result<void> Sleep(const Context& ctx, Clock::duration d) {
  // WaitFor returned true, so Err holds the reason.
  if (ctx.WaitFor(d)) return Fail(*ctx.Err());
  return {};
}

}  // namespace qk
