#include "platform/path.h"

#include <filesystem>

#include "platform/win32/utf16.h"

namespace qk::platform {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (!isSep(out.back())) out += '\\';
  out += name;
  return out;
}

// Taken apart in UTF-16: the library's narrow paths are in the ANSI code page,
// not UTF-8, and drives and shares have their own rules.
std::string ParentDir(const std::string& path) {
  std::string dir;
  auto wide = Utf16(path);
  if (wide) {
    auto back = Utf8(std::filesystem::path(*wide).parent_path().wstring());
    if (back) dir = std::move(*back);
  } else {
    // Not a path the system could open anyway; cut at the last separator.
    const size_t sep = path.find_last_of("\\/");
    if (sep != std::string::npos) dir = path.substr(0, sep);
  }
  return dir.empty() ? "." : dir;
}

}  // namespace qk::platform
