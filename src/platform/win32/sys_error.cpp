/*
 * Makes error values from Win32 codes. The text joins the operation, an optional path and the
 * system's message. A SysError payload keeps the op, path and code, so the predicates below
 * classify by code rather than by text. codeOf reads that payload, and an error without one counts
 * as code 0, which no predicate matches.
 */
#include "platform/sys_error.h"

#include <windows.h>

#include <fmt/format.h>

namespace qk::platform {
namespace {

// The system's own words for a Win32 error code (or an HRESULT), without the
// line break it ends with.
std::string messageOf(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text, so the address of this
  // pointer is passed in its place; LocalFree releases it.
  wchar_t* text = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text) {
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
    // Lenient on purpose: an error message must never fail to be made.
    int len = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    // A len of 0 means the conversion failed; out stays empty and the numeric fallback below is
    // used.
    if (len > 0) {
      out.resize(static_cast<size_t>(len));
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    }
  }
  if (text) ::LocalFree(text);
  // For example, a code with no system message gives "Windows error 12345".
  if (out.empty()) out = fmt::format("Windows error {}", code);
  return out;
}

int codeOf(const Error& err) {
  const SysError* e = As<SysError>(err);
  return e ? e->code : 0;
}

}  // namespace

Error SysErr(std::string_view op, std::string_view path, int code) {
  std::string words = messageOf(static_cast<DWORD>(code));
  // For example, op "open" and path "C:\a" give "open C:\a: <words>"; with an empty path, "open:
  // <words>".
  std::string text = path.empty() ? fmt::format("{}: {}", op, words) : fmt::format("{} {}: {}", op, path, words);
  return WithPayload(std::move(text), SysError{std::string(op), std::string(path), code});
}

Error LastSysErr(std::string_view op, std::string_view path) {
  // GetLastError holds only the most recent failure, so this must be called right after the
  // failing call and before any other call.
  return SysErr(op, path, static_cast<int>(::GetLastError()));
}

Error NotFolderErr(std::string_view op, std::string_view path) { return SysErr(op, path, ERROR_DIRECTORY); }

bool IsNoSpace(const Error& err) {
  int c = codeOf(err);
  return c == ERROR_DISK_FULL || c == ERROR_HANDLE_DISK_FULL;
}

// Utf16 reports a NUL or oversize text as ERROR_INVALID_NAME or ERROR_INVALID_PARAMETER, and
// ill-formed UTF-8 with the system's code. Listing those codes here lets a bad name be treated as
// a bad path.
bool IsPathError(const Error& err) {
  switch (codeOf(err)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_DRIVE:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_FILE_EXISTS:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_NO_UNICODE_TRANSLATION:
      return true;
    default:
      return false;
  }
}

bool IsExist(const Error& err) {
  int c = codeOf(err);
  return c == ERROR_FILE_EXISTS || c == ERROR_ALREADY_EXISTS;
}

bool IsNotExist(const Error& err) {
  int c = codeOf(err);
  return c == ERROR_FILE_NOT_FOUND || c == ERROR_PATH_NOT_FOUND;
}

}  // namespace qk::platform
