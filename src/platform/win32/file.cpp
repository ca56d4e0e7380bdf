#include "platform/file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/durable.h"
#include "platform/sys_error.h"
#include "platform/win32/internal/handle_info.h"
#include "platform/win32/internal/wide_path.h"

namespace qk::platform {
namespace {

// Others may read, write, rename and delete the file while it is open, as on
// POSIX; a placed file can be moved while the history still reads it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

Result<void> setEnd(HANDLE h, int64_t size, std::string_view path) {
  // Unlike SetEndOfFile, this leaves the file pointer where it is.
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) return Fail(LastSysErr("truncate", path));
  return {};
}

}  // namespace

Result<File> File::Open(const std::string& path, Mode mode, int /*perm: a file takes its folder's access rules*/) {
  std::wstring wide = QK_TRY(detail::WidePath("open", path));
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  // Backup semantics let a folder open for reading, so that Info tells it.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  int crt = _O_RDONLY;
  switch (mode) {
    case Mode::kRead:
      break;
    case Mode::kReadNoFollow:
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case Mode::kReadWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      flags = FILE_ATTRIBUTE_NORMAL;
      crt = _O_RDWR;
      break;
    case Mode::kWriteTruncate:
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      flags = FILE_ATTRIBUTE_NORMAL;
      crt = _O_WRONLY;
      break;
  }
  // No security attributes: the handle is not inherited by child processes.
  HANDLE h = ::CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSysErr("open", path));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(h);
    return Fail(SysErr("open", path, ERROR_TOO_MANY_OPEN_FILES));
  }
  return File(fd, path);
}

Result<size_t> File::Read(std::span<uint8_t> buf) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(handleOf(fd_), buf.data(), want, &got, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(LastSysErr("read", path_));
  }
  return static_cast<size_t>(got);
}

Result<void> File::Write(std::string_view data) { return WriteAll(fd_, data, path_); }

Result<void> File::WriteAt(std::string_view data, int64_t offset) {
  HANDLE h = handleOf(fd_);
  // A write with an offset moves the file pointer of a synchronous handle;
  // put it back, as a positioned write on POSIX leaves it.
  LARGE_INTEGER zero{}, pos{};
  if (!::SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return Fail(LastSysErr("seek", path_));
  Result<void> out;
  while (!data.empty()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data(), chunk, &wrote, &at)) {
      out = Fail(LastSysErr("write", path_));
      break;
    }
    if (wrote == 0) {
      out = Fail(SysErr("write", path_, ERROR_DISK_FULL));
      break;
    }
    data.remove_prefix(wrote);
    offset += wrote;
  }
  (void)::SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
  return out;
}

Result<void> File::Seek(int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!::SetFilePointerEx(handleOf(fd_), to, nullptr, FILE_BEGIN)) return Fail(LastSysErr("seek", path_));
  return {};
}

Result<void> File::Truncate(int64_t size) { return setEnd(handleOf(fd_), size, path_); }

Result<FileInfo> File::Info() const { return detail::HandleInfo(handleOf(fd_), "stat", path_); }

Result<void> File::Sync() { return SyncFd(fd_, path_); }

Result<void> File::Close() {
  if (fd_ < 0) return {};
  if (::_close(std::exchange(fd_, -1)) != 0) return Fail(SysErr("close", path_, ERROR_INVALID_HANDLE));
  return {};
}

Result<void> TruncateFile(const std::string& path, int64_t size) {
  std::wstring wide = QK_TRY(detail::WidePath("truncate", path));
  HANDLE h =
      ::CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSysErr("truncate", path));
  auto out = setEnd(h, size, path);
  ::CloseHandle(h);
  return out;
}

}  // namespace qk::platform
