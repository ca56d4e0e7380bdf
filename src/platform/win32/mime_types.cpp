#include "platform/mime_types.h"

#include <windows.h>

#include <map>
#include <mutex>

#include "platform/win32/utf16.h"

namespace qk::platform {
namespace {

using Table = std::map<std::string, std::vector<std::string>, std::less<>>;

// Windows keeps the table in the registry: each ".ext" key of the classes
// root may name its type in the value "Content Type". Keys are enumerated in
// the registry's order.
Table load() {
  Table table;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(std::size(name));
    LONG rc = ::RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || len < 2 || name[0] != L'.') continue;
    wchar_t type[256];
    DWORD bytes = sizeof type;
    if (::RegGetValueW(HKEY_CLASSES_ROOT, name, L"Content Type", RRF_RT_REG_SZ, nullptr, type, &bytes) !=
        ERROR_SUCCESS) {
      continue;
    }
    auto ext = Utf8(std::wstring_view(name, len));
    auto mime = Utf8(type);
    if (ext && mime && !mime->empty()) table[*mime].push_back(*ext);
  }
  return table;
}

}  // namespace

std::vector<std::string> ExtensionsForType(std::string_view mime_type) {
  static std::once_flag once;
  static Table table;
  std::call_once(once, [] { table = load(); });
  auto it = table.find(mime_type);
  return it == table.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace qk::platform
