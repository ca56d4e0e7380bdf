// What an open handle says about its file, and FILETIME from and to the
// program's clock. Windows only.
#pragma once

#include <windows.h>

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "platform/file_info.h"

namespace qk::platform::detail {

// Fails with a path error of op on path. A link or junction (opened without
// following it) is kOther; other reparse points, such as files kept in the
// cloud, are what they hold.
Result<FileInfo> HandleInfo(HANDLE h, std::string_view op, std::string_view path);

FILETIME ToFileTime(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace qk::platform::detail
