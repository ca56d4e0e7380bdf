// Context: cancellation with an optional deadline, derived from a parent.
// A child ends when its parent ends or its own limit passes. Copies share state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace qk {

using Clock = std::chrono::steady_clock;

inline const Error ErrCanceled = NewError("canceled");
inline const Error ErrDeadlineExceeded = NewError("timed out");

namespace detail {
struct ContextState;
struct CallbackSlot;
struct ContextAccess;
}  // namespace detail

// Keeps an OnDone callback registered. Dropping it (destruction or Stop) removes
// the callback; if the callback is running on another thread, Stop waits for it
// to finish, so whatever it captured may be freed afterwards. Detach keeps the
// callback registered for the context's life.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  // True when the callback was removed before it ran.
  bool Stop();
  void Detach();

 private:
  friend struct detail::ContextAccess;
  explicit Registration(std::shared_ptr<detail::CallbackSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::CallbackSlot> slot_;
};

class Context {
 public:
  // Why the context ended: ErrCanceled, ErrDeadlineExceeded or the cause given;
  // nullopt while it is alive.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn exactly once when the context ends; at once (on this thread) when it
  // has already ended.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or d passes; true when it ended.
  bool WaitFor(Clock::duration d) const;

 private:
  friend struct detail::ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Ends the context it was made with. Calling it again does nothing; the first
// reason wins. Copies end the same context.
class Canceler {
 public:
  Canceler() = default;
  void operator()() const { Cancel(ErrCanceled); }
  void Cancel(const Error& cause) const;

 private:
  friend struct detail::ContextAccess;
  explicit Canceler(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// The root context: never ends.
Context Background();
std::pair<Context, Canceler> WithCancel(const Context& parent);
// Ends with ErrDeadlineExceeded when d has passed.
std::pair<Context, Canceler> WithTimeout(const Context& parent, Clock::duration d);
std::pair<Context, Canceler> WithDeadline(const Context& parent, Clock::time_point t);
// Like WithCancel; the canceler's Cancel(cause) makes Err() give that cause.
std::pair<Context, Canceler> WithCancelCause(const Context& parent);

// Waits d unless the context ends first, in which case its reason is returned.
Result<void> Sleep(const Context& ctx, Clock::duration d);

}  // namespace qk
