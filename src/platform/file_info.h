// What the file system says about a path: its kind, size and times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace qk::platform {

enum class FileKind {
  kRegular,
  kFolder,
  kOther,  // a device, pipe, socket, or (not followed) a link
};

struct FileInfo {
  FileKind kind = FileKind::kOther;
  int64_t size = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> modified{};
};

// Links are followed. Fails with a "stat" path error (IsNotExist when there
// is nothing at path).
Result<FileInfo> Stat(const std::string& path);
// A link as the last part of path is described itself, as kOther.
Result<FileInfo> StatNoFollow(const std::string& path);

// Sets the file's access and modification times, following links.
Result<void> SetFileTimes(const std::string& path, std::chrono::sys_time<std::chrono::nanoseconds> when);

}  // namespace qk::platform
