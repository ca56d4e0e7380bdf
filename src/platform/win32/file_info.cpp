/*
 * Turns what Windows reports about an open handle into the program's FileInfo, and opens paths
 * only long enough to read or set their attributes. Stat and StatNoFollow open an attribute-only
 * handle in statWith, pass it to HandleInfo and close it again; File::Info passes its own handle
 * to HandleInfo. Times cross between FILETIME and the program's nanosecond clock through
 * kEpochSteps, in both directions.
 */
#include "platform/file_info.h"

#include <windows.h>

#include "platform/sys_error.h"
#include "platform/win32/internal/handle_info.h"
#include "platform/win32/internal/wide_path.h"

namespace qk::platform {
namespace detail {
namespace {

// FILETIME counts 100 ns steps from 1601; the program's clock counts from 1970.
constexpr int64_t kEpochSteps = 116444736000000000LL;

std::chrono::sys_time<std::chrono::nanoseconds> fromFileTime(const FILETIME& ft) {
  // The two 32-bit halves joined: high 1 and low 0 give 4294967296 steps.
  const int64_t steps = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // A FILETIME equal to kEpochSteps gives 0, the 1970 start; each further step adds 100 ns.
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds((steps - kEpochSteps) * 100));
}

// Only symbolic links and mount points count as links; other reparse points fall through to the
// folder or file checks.
bool isLink(HANDLE h, DWORD attrs) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // If the tag cannot be read, the entry is taken as a link.
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
}

}  // namespace

// Division truncates, so 250 ns past 1970 becomes 2 steps, stored as kEpochSteps + 2.
FILETIME ToFileTime(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  const auto steps = static_cast<uint64_t>(t.time_since_epoch().count() / 100 + kEpochSteps);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(steps & 0xffffffffu);
  ft.dwHighDateTime = static_cast<DWORD>(steps >> 32);
  return ft;
}

Result<FileInfo> HandleInfo(HANDLE h, std::string_view op, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION by{};
  if (!::GetFileInformationByHandle(h, &by)) return Fail(LastSysErr(op, path));
  FileInfo info;
  // The link test comes first, so a link opened as itself is kOther even when it points at a
  // folder.
  if (isLink(h, by.dwFileAttributes)) {
    info.kind = FileKind::kOther;
  } else if (by.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = FileKind::kFolder;
  } else {
    // Pipes, consoles and character devices are kOther; only disk files are kRegular.
    info.kind = ::GetFileType(h) == FILE_TYPE_DISK ? FileKind::kRegular : FileKind::kOther;
  }
  info.size = static_cast<int64_t>((static_cast<uint64_t>(by.nFileSizeHigh) << 32) | by.nFileSizeLow);
  info.modified = fromFileTime(by.ftLastWriteTime);
  return info;
}

}  // namespace detail

namespace {

// A handle that reads only the attributes: it opens folders too (backup
// semantics) and lets others read, write and delete meanwhile.
Result<FileInfo> statWith(const std::string& path, DWORD flags) {
  std::wstring wide = QK_TRY(detail::WidePath("stat", path));
  // With flags 0 a link is followed to its target; FILE_FLAG_OPEN_REPARSE_POINT opens the link
  // itself.
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSysErr("stat", path));
  auto info = detail::HandleInfo(h, "stat", path);
  ::CloseHandle(h);
  // The handle is closed whether HandleInfo succeeded or not.
  return info;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) { return statWith(path, 0); }

Result<FileInfo> StatNoFollow(const std::string& path) { return statWith(path, FILE_FLAG_OPEN_REPARSE_POINT); }

Result<void> SetFileTimes(const std::string& path, std::chrono::sys_time<std::chrono::nanoseconds> when) {
  std::wstring wide = QK_TRY(detail::WidePath("utimes", path));
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSysErr("utimes", path));
  const FILETIME ft = detail::ToFileTime(when);
  Result<void> out;
  // A null creation time leaves it as it is; the one time goes to both last access and last write.
  if (!::SetFileTime(h, nullptr, &ft, &ft)) out = Fail(LastSysErr("utimes", path));
  ::CloseHandle(h);
  return out;
}

}  // namespace qk::platform
