/*
 * Joins and splits POSIX paths as plain strings.
 */
#include "platform/path.h"

#include <filesystem>

namespace qk::platform {

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  // A slash is added only when dir lacks one, so "a" and "a/" both join with "b" to "a/b".
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string ParentDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare name such as "f.txt" has an empty parent, reported as ".".
  return dir.empty() ? "." : dir;
}

}  // namespace qk::platform
