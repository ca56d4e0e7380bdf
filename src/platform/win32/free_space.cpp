/*
 * Reports the bytes open to the calling user on the volume of a folder, through
 * GetDiskFreeSpaceExW looked up once in kernel32.dll and kept for every later call.
 */
#include "platform/free_space.h"

#include <windows.h>

#include <limits>

#include "platform/sys_error.h"
#include "platform/win32/internal/system_function.h"
#include "platform/win32/utf16.h"

namespace qk::platform {

Result<int64_t> FreeSpace(const std::string& folder) {
  using Fn = decltype(&::GetDiskFreeSpaceExW);
  static const Result<Fn> getFree = detail::SystemFunction<Fn>(L"kernel32.dll", "GetDiskFreeSpaceExW");
  if (!getFree) return Fail(getFree.error());
  auto wide = Utf16(folder);
  // A failed UTF-16 conversion reports its own error code under this call's name.
  if (!wide) return Fail(SysErr("GetDiskFreeSpaceExW", folder, As<SysError>(wide.error())->code));
  // Only the bytes open to the calling user: quotas are taken into account.
  ULARGE_INTEGER available{};
  if (!(*getFree)(wide->c_str(), &available, nullptr, nullptr)) {
    return Fail(LastSysErr("GetDiskFreeSpaceExW", folder));
  }
  // Counts above the largest int64_t are clamped to it rather than turning negative.
  constexpr auto kMax = static_cast<ULONGLONG>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(available.QuadPart > kMax ? kMax : available.QuadPart);
}

}  // namespace qk::platform
