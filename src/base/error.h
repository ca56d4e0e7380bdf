// Error values: an immutable chain of nodes, each with the full message text,
// an optional wrapped cause and an optional typed payload.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qk {

class Error {
 public:
  // The message of this error, the texts of its causes included.
  const std::string& Text() const { return node_->text; }
  // The wrapped cause, if any.
  std::optional<Error> Cause() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
  }

  // Identity: two errors are the same error when they share their node. Sentinels
  // are compared this way, never by text.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  template <class T>
  const T* Payload() const {
    return std::any_cast<T>(&node_->payload);
  }

  // An error with a text, an optional cause and an optional payload.
  static Error Make(std::string text, std::optional<Error> cause = std::nullopt, std::any payload = {});

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A new error with a fixed text; used for sentinels:
//   inline const Error ErrStopped = NewError("stopped");
Error NewError(std::string text);

// An error that carries a typed payload; its text is given.
template <class T>
Error WithPayload(std::string text, T payload, std::optional<Error> cause = std::nullopt) {
  return Error::Make(std::move(text), std::move(cause), std::any(std::move(payload)));
}

// True when target is err or any error in err's chain.
bool Is(const Error& err, const Error& target);
bool Is(const std::optional<Error>& err, const Error& target);

// The first payload of type T in err's chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (const T* p = e->Payload<T>()) return p;
  }
  return nullptr;
}

// Marks an argument of Errorf as the wrapped cause: its text fills the
// place and it becomes the new error's cause.
struct Wrapped {
  Error err;
};
inline Wrapped Wrap(Error err) { return Wrapped{std::move(err)}; }

namespace detail {
inline void FindCause(std::optional<Error>&) {}
template <class A, class... Rest>
void FindCause(std::optional<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Wrapped>) {
    if (!out) out = a.err;
  }
  FindCause(out, rest...);
}
}  // namespace detail

// Formats a message; a Wrap(err) argument becomes the cause.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::optional<Error> cause;
  detail::FindCause(cause, args...);
  return Error::Make(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace qk

template <>
struct fmt::formatter<qk::Error> : fmt::formatter<std::string_view> {
  auto format(const qk::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

template <>
struct fmt::formatter<qk::Wrapped> : fmt::formatter<std::string_view> {
  auto format(const qk::Wrapped& w, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(w.err.Text(), ctx);
  }
};
