/*
 * Makes long absolute Windows paths usable in their "\\?\" form. Because that form is taken
 * literally, separators, "." and ".." are resolved here first. LongPath applies it only on
 * Windows.
 */
#include "platform/long_path.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace qk::platform {

std::string WindowsLongPath(std::string_view path) {
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  bool unc = path.size() >= 2 && isSep(path[0]) && isSep(path[1]);
  bool drive =
      path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && isSep(path[2]);
  // Only drive or share paths of 248 bytes or more change; one of 247 bytes comes back as given.
  if (path.size() < 248 || path.starts_with("\\\\?\\") || !(unc || drive)) return std::string(path);
  // Clean: one separator between elements, "." dropped, ".." resolved (never
  // above the volume or share root).
  std::string_view root = unc ? path.substr(0, 2) : path.substr(0, 3);
  std::vector<std::string_view> parts;
  size_t fixed = 0;  // elements of a share root (\\server\share) that ".." cannot remove
  std::string_view rest = path.substr(root.size());
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !isSep(rest[end])) ++end;
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(std::min(rest.size(), end + 1));
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > fixed) parts.pop_back();
      continue;
    }
    parts.push_back(part);
    // A share's first two elements, server and share, become fixed, so ".." never pops them:
    // \\s\sh\..\x gives \\s\sh\x.
    if (unc && parts.size() <= 2) fixed = parts.size();
  }
  std::string cleaned = unc ? "\\\\" : std::string(1, path[0]) + ":\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) cleaned += '\\';
    cleaned.append(parts[i]);
  }
  // The leading "\\" is replaced by the UNC prefix.
  if (unc) return "\\\\?\\UNC\\" + cleaned.substr(2);
  return "\\\\?\\" + cleaned;
}

std::string LongPath(std::string_view path) {
#ifdef _WIN32
  return WindowsLongPath(path);
#else
  return std::string(path);
#endif
}

}  // namespace qk::platform
