// A path as the wide file functions take it: its long form, in UTF-16.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qk::platform::detail {

// LongPath(path) in UTF-16; fails with a path error of op on path when the
// path holds a NUL or is not UTF-8.
Result<std::wstring> WidePath(std::string_view op, const std::string& path);

}  // namespace qk::platform::detail
