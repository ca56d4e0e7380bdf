// Result<T>: a value or the Error that stopped it. QK_TRY propagates errors.
//
// Result is [[nodiscard]]: an error nobody looks at is a bug, so dropping a
// Result does not compile (the build turns -Wunused-result into an error).
// Where ignoring a failure is really right, say so with IgnoreError(r, "why").
#pragma once

#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace qk {

template <class T>
class Result;

namespace detail {
template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;
}  // namespace detail

// A thin class over std::expected<T, Error>; only the members the tree uses.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T>
  = default;

  // From anything a T can be made of: `return value;`.
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::unexpected<Error>> &&
           std::is_constructible_v<T, U>) explicit(!std::is_convertible_v<U, T>) Result(U&& value)
      : storage_(std::forward<U>(value)) {}

  // From the failing side: `return Fail(err);`.
  Result(std::unexpected<Error> err) : storage_(std::move(err)) {}

  bool has_value() const noexcept { return storage_.has_value(); }
  explicit operator bool() const noexcept { return storage_.has_value(); }

  T& value() & { return storage_.value(); }
  const T& value() const& { return storage_.value(); }
  T&& value() && { return std::move(storage_).value(); }

  Error& error() & noexcept { return storage_.error(); }
  const Error& error() const& noexcept { return storage_.error(); }
  Error&& error() && noexcept { return std::move(storage_).error(); }

  T& operator*() & noexcept { return *storage_; }
  const T& operator*() const& noexcept { return *storage_; }
  T&& operator*() && noexcept { return *std::move(storage_); }

  T* operator->() noexcept { return storage_.operator->(); }
  const T* operator->() const noexcept { return storage_.operator->(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return storage_.value_or(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return std::move(storage_).value_or(std::forward<U>(fallback));
  }

 private:
  std::expected<T, Error> storage_;
};

// Success without a value: `return {};`.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(std::unexpected<Error> err) : storage_(std::move(err)) {}

  bool has_value() const noexcept { return storage_.has_value(); }
  explicit operator bool() const noexcept { return storage_.has_value(); }

  void value() const& { storage_.value(); }
  void value() && { std::move(storage_).value(); }
  void operator*() const noexcept {}

  Error& error() & noexcept { return storage_.error(); }
  const Error& error() const& noexcept { return storage_.error(); }
  Error&& error() && noexcept { return std::move(storage_).error(); }

 private:
  std::expected<void, Error> storage_;
};

// Shorthand for the failing side: `return Fail(Errorf(...));`
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Drops a Result on purpose. The reason is for the reader: it makes every
// ignored failure visible and explained at the place where it is ignored.
template <class T>
void IgnoreError(Result<T>&& result, std::string_view reason) {
  static_cast<void>(result);
  static_cast<void>(reason);
}

}  // namespace qk

#define QK_TRY_CONCAT_INNER_(a, b) a##b
#define QK_TRY_CONCAT_(a, b) QK_TRY_CONCAT_INNER_(a, b)

// Evaluates expr (a Result); on error returns it from the calling function,
// otherwise yields the value. Uses a GNU statement expression. Each use names
// its temporary uniquely, so QK_TRY nests without shadowing. It only takes a
// temporary (or std::move of a named Result): yielding the value moves it out,
// and silently emptying a variable the caller still sees would be a trap.
#define QK_TRY(expr) QK_TRY_IMPL_(expr, QK_TRY_CONCAT_(qkTryResult, __COUNTER__))
#define QK_TRY_IMPL_(expr, name)                                                                              \
  ({                                                                                                          \
    auto&& name = (expr);                                                                                     \
    static_assert(::qk::detail::kIsResult<std::remove_cvref_t<decltype(name)>>, "QK_TRY takes a qk::Result"); \
    static_assert(!std::is_lvalue_reference_v<decltype(name)>,                                                \
                  "QK_TRY would move out of a named Result; pass a temporary or std::move(it) explicitly");   \
    if (!name) return ::qk::Fail(std::move(name).error());                                                    \
    std::move(name).value();                                                                                  \
  })
