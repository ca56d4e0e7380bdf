// Turns a typed App method into a table entry: the JSON arguments are checked
// and converted first, all of them, and only then is the method called; its
// result is turned into JSON.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/method_table.h"
#include "session/json.h"

namespace qk::app::internal {

template <class T>
std::optional<T> ArgAs(const Json& j);

template <>
inline std::optional<std::string> ArgAs<std::string>(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

template <>
inline std::optional<bool> ArgAs<bool>(const Json& j) {
  if (!j.is_boolean()) return std::nullopt;
  return j.get<bool>();
}

template <>
inline std::optional<int> ArgAs<int>(const Json& j) {
  // Whole numbers only: 3.0 from a page is still 3, 3.5 is no count. Every
  // range is checked before a conversion, which beyond the target's range
  // would be undefined.
  constexpr int kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > uint64_t(kMax)) return std::nullopt;
    return static_cast<int>(v);
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (v < kMin || v > kMax) return std::nullopt;
    return static_cast<int>(v);
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // Written so that NaN and the infinities fail too.
    if (!(d >= kMin && d <= kMax) || d != std::trunc(d)) return std::nullopt;
    return static_cast<int>(d);
  }
  return std::nullopt;
}

template <>
inline std::optional<std::vector<std::string>> ArgAs<std::vector<std::string>>(const Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const Json& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

inline Json ToJson(const std::string& v) { return v; }
template <class T>
Json ToJson(const T& v) {
  return session::ToJSON(v);
}
template <class T>
Json ToJson(const std::optional<T>& v) {
  return v ? ToJson(*v) : Json(nullptr);
}

template <class R>
Result<Json> Answer(Result<R>&& r) {
  if (!r) return Fail(std::move(r).error());
  if constexpr (std::is_void_v<R>) {
    return Json(nullptr);
  } else {
    return ToJson(*r);
  }
}

template <class Obj, class R, class... A, size_t... I>
Result<Json> CallWith(Obj& obj, Result<R> (Obj::*fn)(A...), const Json& args, std::index_sequence<I...>) {
  std::tuple<std::optional<std::decay_t<A>>...> parsed{ArgAs<std::decay_t<A>>(args[I])...};
  if (!(std::get<I>(parsed).has_value() && ...)) return Fail(ErrBadRequest);
  return Answer((obj.*fn)(std::move(*std::get<I>(parsed))...));
}

// A table entry for obj.fn.
template <class Obj, class R, class... A>
Method Bind(Obj& obj, Result<R> (Obj::*fn)(A...)) {
  return [&obj, fn](const Json& args) -> Result<Json> {
    if (!args.is_array() || args.size() != sizeof...(A)) return Fail(ErrBadRequest);
    return CallWith(obj, fn, args, std::index_sequence_for<A...>{});
  };
}

}  // namespace qk::app::internal
