#include "shell/windows/edge_command.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>

#include "platform/entries.h"
#include "platform/folders.h"
#include "platform/path.h"
#include "platform/sys_error.h"
#include "platform/win32/utf16.h"

namespace qk::shell {
namespace {

constexpr wchar_t kAppPaths[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
constexpr wchar_t kEdgeBelow[] = L"\\Microsoft\\Edge\\Application\\msedge.exe";

// The default value of a registration under App Paths: the program's path,
// sometimes quoted, sometimes with variables to expand.
std::optional<std::wstring> registered(HKEY root) {
  DWORD bytes = 0;
  // REG_SZ, and REG_EXPAND_SZ expanded into one.
  const DWORD flags = RRF_RT_REG_SZ;
  if (::RegGetValueW(root, kAppPaths, nullptr, flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegGetValueW(root, kAppPaths, nullptr, flags, nullptr, value.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::wstring> knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::optional<std::wstring> out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path && *path) out = path;
  ::CoTaskMemFree(path);
  return out;
}

bool isFile(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Makes path's folder when missing; one that is there is fine.
Result<void> makeFolder(const std::string& path) {
  auto made = platform::MakeDir(path, 0700);
  if (!made && !platform::IsExist(made.error())) return made;
  return {};
}

}  // namespace

WindowBounds CentredBounds(const WindowBounds& workArea, int width, int height) {
  return {workArea.x + std::max(0, (workArea.width - width) / 2),
          workArea.y + std::max(0, (workArea.height - height) / 2), width, height};
}

WindowBounds PrimaryWorkArea() {
  RECT area{0, 0, 1024, 768};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) area = {0, 0, 1024, 768};
  // The program is aware of each screen's scale (its manifest says so), so
  // the system answers in the screen's own pixels.
  const double scale = std::max(1u, ::GetDpiForSystem()) / double(USER_DEFAULT_SCREEN_DPI);
  auto unscaled = [&](LONG v) { return static_cast<int>(v / scale); };
  return {unscaled(area.left), unscaled(area.top), unscaled(area.right - area.left), unscaled(area.bottom - area.top)};
}

std::wstring QuoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them; then each one
    // needs a second, and the quote one of its own.
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, L'\\');  // before the closing quote
  out += L'"';
  return out;
}

std::wstring EdgeCommandLine(const EdgeLaunch& launch) {
  const WindowBounds& b = launch.bounds;
  const std::wstring args[] = {
      launch.edge,
      L"--app=" + launch.link,
      L"--user-data-dir=" + launch.profile,
      L"--window-size=" + std::to_wstring(b.width) + L"," + std::to_wstring(b.height),
      L"--window-position=" + std::to_wstring(b.x) + L"," + std::to_wstring(b.y),
      // A new profile would otherwise open Edge's welcome pages and ask to
      // become the default browser, over the program's window.
      L"--no-first-run",
      L"--no-default-browser-check",
  };
  std::wstring line;
  for (const auto& a : args) {
    if (!line.empty()) line += L' ';
    line += QuoteArgument(a);
  }
  return line;
}

std::vector<std::wstring> EdgeCandidates() {
  std::vector<std::wstring> out;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    if (auto path = registered(root)) out.push_back(std::move(*path));
  }
  for (REFKNOWNFOLDERID id : {FOLDERID_ProgramFilesX86, FOLDERID_ProgramFiles, FOLDERID_LocalAppData}) {
    if (auto folder = knownFolder(id)) out.push_back(*folder + kEdgeBelow);
  }
  return out;
}

std::optional<std::wstring> FindEdge() {
  for (auto& path : EdgeCandidates()) {
    if (isFile(path)) return std::move(path);
  }
  return std::nullopt;
}

Result<std::string> EdgeProfileDir() {
  std::string data = QK_TRY(platform::DataDir());
  std::string program = platform::JoinPath(data, "Quaylark");
  std::string profile = platform::JoinPath(program, "Edge");
  QK_TRY(makeFolder(program));
  QK_TRY(makeFolder(profile));
  return profile;
}

}  // namespace qk::shell
