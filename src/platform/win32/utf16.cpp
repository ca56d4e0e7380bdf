/*
 * Converts between UTF-8 and UTF-16 with the system converters in two passes: the first measures
 * the result and the second fills a buffer of exactly that size. Strict flags make ill-formed
 * input fail instead of being replaced. Every failure is a SysErr, so IsPathError can classify it.
 */
#include "platform/win32/utf16.h"

#include <windows.h>

#include <climits>

#include "platform/sys_error.h"

namespace qk::platform {

Result<std::wstring> Utf16(std::string_view text) {
  // The NUL check comes before the empty check, and it holds for any length.
  if (text.find('\0') != std::string_view::npos) return Fail(SysErr("convert to UTF-16", "", ERROR_INVALID_NAME));
  if (text.empty()) return std::wstring();
  // The Win32 converters take an int length, so longer texts are refused before the cast.
  if (text.size() > INT_MAX) return Fail(SysErr("convert to UTF-16", "", ERROR_INVALID_PARAMETER));
  const int len = static_cast<int>(text.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), len, nullptr, 0);
  if (n <= 0) return Fail(SysErr("convert to UTF-16", "", ::GetLastError()));
  // The length is passed explicitly, so the converter writes no terminating NUL; the wstring keeps
  // its own.
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), len, out.data(), n) != n) {
    return Fail(SysErr("convert to UTF-16", "", ::GetLastError()));
  }
  return out;
}

Result<std::string> Utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  if (text.size() > INT_MAX) return Fail(SysErr("convert to UTF-8", "", ERROR_INVALID_PARAMETER));
  const int len = static_cast<int>(text.size());
  int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return Fail(SysErr("convert to UTF-8", "", ::GetLastError()));
  std::string out(static_cast<size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), len, out.data(), n, nullptr, nullptr) != n) {
    return Fail(SysErr("convert to UTF-8", "", ::GetLastError()));
  }
  return out;
}

}  // namespace qk::platform
