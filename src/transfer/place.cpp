#include "transfer/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sha256.h"
#include "platform/durable.h"
#include "platform/long_path.h"
#include "platform/rename.h"
#include "platform/sys_error.h"
#include "transfer/names.h"

namespace qk::transfer {

Result<std::string> HashFile(const std::string& path, std::span<uint8_t> buf) {
  int fd = ::open(platform::LongPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(platform::LastSysErr("open", path));
  Sha256 digest;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = platform::LastSysErr("read", path);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    digest.Update(buf.first(static_cast<size_t>(n)));
  }
  ::close(fd);
  return digest.HexSum();
}

namespace {

// Whether path is a regular file (after links) holding exactly these bytes.
bool SameFile(const std::string& path, const std::string& sha256, int64_t size, std::span<uint8_t> buf) {
  struct stat st {};
  if (::stat(platform::LongPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
  auto sum = HashFile(path, buf);
  return sum && *sum == sha256;
}

Result<void> syncFile(const std::string& path) {
  int fd = ::open(platform::LongPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(platform::LastSysErr("open", path));
  auto synced = platform::SyncFd(fd, path);
  ::close(fd);
  return synced;
}

}  // namespace

Result<std::string> Place(const std::string& partial, const std::string& folder, const std::string& name,
                          const std::string& sha256, int64_t size, std::span<uint8_t> buf,
                          const SyncFolder& syncFolder) {
  for (int n = 1; n <= 9999; ++n) {
    std::string candidate = folder + "/" + Numbered(name, n);
    auto moved = platform::RenameNoReplace(partial, candidate);
    if (moved) {
      QK_TRY(syncFolder(folder));
      return candidate;
    }
    if (!platform::IsExist(moved.error())) return Fail(moved.error());
    if (SameFile(candidate, sha256, size, buf)) {
      // The copy is already there, maybe left by a run that died before its
      // flushes: make it and its name durable before the history trusts it.
      QK_TRY(syncFile(candidate));
      QK_TRY(syncFolder(folder));
      ::unlink(platform::LongPath(partial).c_str());  // a leftover partial is harmless
      return candidate;
    }
  }
  return Fail(Errorf("every name for {} in {} is taken", name, folder));
}

}  // namespace qk::transfer
