/*
 * Maps a MIME type to its file extensions from /etc/mime.types, read once per process on first
 * use; each extension comes back with a leading dot.
 */
#include "platform/mime_types.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace qk::platform {
namespace {

using Table = std::map<std::string, std::vector<std::string>, std::less<>>;

// "type ext ext …" lines; '#' starts a comment.
Table load(const char* path) {
  Table table;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Text after '#' is dropped before splitting, so "image/png png # note" gives type image/png
    // with extension ".png".
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    // A type listed without extensions still gets an empty entry, and a repeated type appends to
    // its earlier list.
    auto& exts = table[type];
    while (words >> ext) exts.push_back("." + ext);
  }
  return table;
}

}  // namespace

std::vector<std::string> ExtensionsForType(std::string_view mimeType) {
  static std::once_flag once;
  static Table table;
  // call_once makes concurrent first calls load the file only once; a missing file leaves the
  // table empty, so every lookup returns nothing.
  std::call_once(once, [] { table = load("/etc/mime.types"); });
  auto it = table.find(mimeType);
  return it == table.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace qk::platform
