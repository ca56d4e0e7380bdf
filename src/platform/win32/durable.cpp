#include "platform/durable.h"

#include <io.h>
#include <windows.h>

#include <algorithm>

#include "platform/sys_error.h"
#include "platform/win32/internal/wide_path.h"

namespace qk::platform {
namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Writes all of data through the handle; WriteFile may write less than asked.
Result<void> writeHandle(HANDLE h, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data(), chunk, &wrote, nullptr)) return Fail(LastSysErr("write", path));
    // Nothing written without an error: the disk had no room for it.
    if (wrote == 0) return Fail(SysErr("write", path, ERROR_DISK_FULL));
    data.remove_prefix(wrote);
  }
  return {};
}

}  // namespace

Result<void> SyncFd(int fd, std::string_view path) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(SysErr("sync", path, ERROR_INVALID_HANDLE));
  if (!::FlushFileBuffers(h)) return Fail(LastSysErr("sync", path));
  return {};
}

Result<void> SyncFile(const std::string& path) {
  std::wstring wide = QK_TRY(detail::WidePath("open", path));
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSysErr("open", path));
  Result<void> out;
  if (!::FlushFileBuffers(h)) out = Fail(LastSysErr("sync", path));
  ::CloseHandle(h);
  return out;
}

// NTFS journals its folder entries itself, and Windows offers no way to flush
// a folder: a renamed or created name lasts without it.
Result<void> SyncDir(const std::string&) { return {}; }

// No such hint on Windows; the flush does all the work.
void StartWriteback(int, int64_t, int64_t) {}

Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(SysErr("write", path, ERROR_INVALID_HANDLE));
  return writeHandle(h, data, path);
}

// A file takes the access rules of its folder; there is no mode to set.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, int /*mode*/) {
  const std::string tmp = path + ".tmp";
  std::wstring wideTmp = QK_TRY(detail::WidePath("open", tmp));
  std::wstring widePath = QK_TRY(detail::WidePath("rename", path));
  HANDLE h = ::CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSysErr("open", tmp));
  auto fail = [&](Error err) {
    ::CloseHandle(h);
    ::DeleteFileW(wideTmp.c_str());
    return Fail(std::move(err));
  };
  if (auto r = writeHandle(h, data, tmp); !r) return fail(r.error());
  if (!::FlushFileBuffers(h)) return fail(LastSysErr("sync", tmp));
  if (!::CloseHandle(h)) {
    Error err = LastSysErr("close", tmp);
    ::DeleteFileW(wideTmp.c_str());
    return Fail(err);
  }
  // Write-through: the move is on disk when the call returns.
  if (!::MoveFileExW(wideTmp.c_str(), widePath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error err = LastSysErr("rename", tmp);
    ::DeleteFileW(wideTmp.c_str());
    return Fail(err);
  }
  return {};
}

}  // namespace qk::platform
