#include "platform/file_lock.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/sys_error.h"
#include "platform/win32/internal/wide_path.h"

namespace qk::platform {

Result<FileLock> FileLock::TryLock(const std::string& path) {
  std::wstring wide = QK_TRY(detail::WidePath("open", path));
  // Others may open the file; only the lock below is exclusive.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSysErr("open", path));
  // The lock belongs to this handle, so a second handle in this process is
  // refused as well: the lock guards against the same folder opened twice.
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION) return Fail(Errorf("lock {}: {}", path, Wrap(ErrLockHeld)));
    return Fail(SysErr("lock", path, static_cast<int>(err)));
  }
  // A C runtime descriptor owns the handle from here; closing it closes the
  // handle, and the system drops the lock with it.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return Fail(SysErr("open", path, ERROR_TOO_MANY_OPEN_FILES));
  }
  return FileLock(fd);
}

void FileLock::Release() {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
}

}  // namespace qk::platform
