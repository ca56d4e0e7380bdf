/*
 * Converts a UTF-8 path into its long-path wide form and reports a failure under the caller's op
 * and path, keeping the conversion's code, or 0 if there is none.
 */
#include "platform/win32/internal/wide_path.h"

#include "platform/long_path.h"
#include "platform/sys_error.h"
#include "platform/win32/utf16.h"

namespace qk::platform::detail {

Result<std::wstring> WidePath(std::string_view op, const std::string& path) {
  auto wide = Utf16(LongPath(path));
  if (!wide) {
    const SysError* cause = As<SysError>(wide.error());
    return Fail(SysErr(op, path, cause ? cause->code : 0));
  }
  return std::move(*wide);
}

}  // namespace qk::platform::detail
