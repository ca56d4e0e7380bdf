// Result<T>: a value or the Error that stopped it. QK_TRY propagates errors.
#pragma once

#include <expected>

#include "base/error.h"

namespace qk {

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the failing side: `return Fail(Errorf(...));`
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace qk

// Evaluates expr (a Result); on error returns it from the calling function,
// otherwise yields the value. Uses a GNU statement expression.
#define QK_TRY(expr)                                                           \
  ({                                                                           \
    auto&& qk_try_result_ = (expr);                                            \
    if (!qk_try_result_) return ::qk::Fail(std::move(qk_try_result_).error()); \
    std::move(qk_try_result_).value();                                         \
  })
