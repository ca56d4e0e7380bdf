#include <windows.h>

#include <algorithm>

#include "platform/cold_read.h"
#include "platform/sys_error.h"
#include "platform/win32/internal/wide_path.h"

namespace qk::platform {
namespace {

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<ColdFile> ColdFile::Open(const std::string& path) {
  std::wstring wide = QK_TRY(detail::WidePath("open", path));
  // Unbuffered: every read goes to the disk, by whole sectors into aligned
  // buffers. Others may go on using the file meanwhile, as on Linux.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSysErr("open", path));
  return ColdFile(reinterpret_cast<intptr_t>(h), path);
}

Result<size_t> ColdFile::Read(std::span<uint8_t> buf) {
  // Only the end of the file gives part of a sector, and an unbuffered read
  // from there (not on a sector's start) would fail rather than give 0.
  if (pos_ % static_cast<int64_t>(kColdAlign) != 0) return size_t{0};
  size_t got = 0;
  while (got < buf.size()) {
    // Unbuffered reads take whole sectors: the rest of buf stays a multiple
    // of kColdAlign, and only the file's end gives fewer.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - got, size_t{1} << 30));
    DWORD n = 0;
    if (!::ReadFile(handleOf(h_), buf.data() + got, want, &n, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return Fail(LastSysErr("read", path_));
    }
    if (n == 0) break;
    got += n;
    if (n % kColdAlign != 0) break;  // the end of the file
  }
  pos_ += static_cast<int64_t>(got);
  return got;
}

void ColdFile::close() {
  if (h_ != -1) ::CloseHandle(handleOf(h_));
  h_ = -1;
}

}  // namespace qk::platform
