#include "transfer/place.h"

#include "base/sha256.h"
#include "platform/durable.h"
#include "platform/entries.h"
#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/path.h"
#include "platform/rename.h"
#include "platform/sys_error.h"
#include "transfer/names.h"

namespace qk::transfer {

Result<std::string> HashFile(const std::string& path, std::span<uint8_t> buf) {
  platform::File file = QK_TRY(platform::File::Open(path, platform::File::Mode::kRead));
  Sha256 digest;
  for (;;) {
    size_t n = QK_TRY(file.Read(buf));
    if (n == 0) break;
    digest.Update(buf.first(n));
  }
  return digest.HexSum();
}

namespace {

// Whether path is a regular file (after links) holding exactly these bytes.
bool sameFile(const std::string& path, const std::string& sha256, int64_t size, std::span<uint8_t> buf) {
  auto info = platform::Stat(path);
  if (!info || info->kind != platform::FileKind::kRegular || info->size != size) return false;
  auto sum = HashFile(path, buf);
  return sum && *sum == sha256;
}

}  // namespace

Result<std::string> Place(const std::string& partial, const std::string& folder, const std::string& name,
                          const std::string& sha256, int64_t size, std::span<uint8_t> buf,
                          const SyncFolder& syncFolder) {
  for (int n = 1; n <= 9999; ++n) {
    std::string candidate = platform::JoinPath(folder, Numbered(name, n));
    auto moved = platform::RenameNoReplace(partial, candidate);
    if (moved) {
      QK_TRY(syncFolder(folder));
      return candidate;
    }
    if (!platform::IsExist(moved.error())) return Fail(moved.error());
    if (sameFile(candidate, sha256, size, buf)) {
      // The copy is already there, maybe left by a run that died before its
      // flushes: make it and its name durable before the history trusts it.
      QK_TRY(platform::SyncFile(candidate));
      QK_TRY(syncFolder(folder));
      (void)platform::RemoveFile(partial);  // a leftover partial is harmless
      return candidate;
    }
  }
  return Fail(Errorf("every name for {} in {} is taken", name, folder));
}

}  // namespace qk::transfer
