#include "shell/windows/edge_command.h"

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qk::shell {
namespace {

// What CommandLineToArgvW, as Edge does, reads back from line.
std::vector<std::wstring> parsed(const std::wstring& line) {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> out(argv, argv + argc);
  ::LocalFree(argv);
  return out;
}

TEST(CentredBounds, TheWindowIsCentredInTheWorkAreaAndStartsInsideIt) {
  struct Case {
    WindowBounds area;
    WindowBounds want;
  } cases[] = {
      {{0, 0, 1920, 1040}, {370, 140, 1180, 760}},
      // A task bar on the left or at the top moves the work area.
      {{48, 30, 1872, 1050}, {394, 175, 1180, 760}},
      // A small screen: the corner stays on it (Edge shrinks the window).
      {{0, 0, 1366, 728}, {93, 0, 1180, 760}},
      {{-1024, 0, 1024, 600}, {-1024, 0, 1180, 760}},
  };
  for (const auto& c : cases) {
    WindowBounds got = CentredBounds(c.area, 1180, 760);
    EXPECT_EQ(got.x, c.want.x);
    EXPECT_EQ(got.y, c.want.y);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
  }
}

TEST(QuoteArgument, EveryArgumentReadsBackAsItWas) {
  const std::wstring args[] = {
      L"plain",
      L"",
      L"C:\\Users\\Ann Lee\\AppData\\Local\\Quaylark\\Edge",
      L"ends in a backslash\\",
      L"ends in two\\\\",
      L"say \"hi\"",
      L"slash before quote\\\"x",
      L"tab\there",
      L"http://127.0.0.1:41234/?token=5f0c&x=1#frag",
  };
  for (const auto& a : args) {
    auto back = parsed(L"prog.exe " + QuoteArgument(a));
    ASSERT_EQ(back.size(), 2u) << QuoteArgument(a);
    EXPECT_EQ(back[1], a);
  }
  EXPECT_EQ(QuoteArgument(L"--no-first-run"), L"--no-first-run");  // nothing to quote: left alone
}

TEST(EdgeCommandLine, AnApplicationWindowOfTheProgramsOwnProfileAtItsPlace) {
  EdgeLaunch launch{.edge = L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                    .link = L"http://127.0.0.1:5000/#token=abc",
                    .profile = L"C:\\Users\\Ann Lee\\AppData\\Local\\Quaylark\\Edge",
                    .bounds = {370, 140, 1180, 760}};
  auto args = parsed(EdgeCommandLine(launch));
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(args[0], launch.edge);
  auto has = [&](const std::wstring& want) { return std::find(args.begin(), args.end(), want) != args.end(); };
  EXPECT_TRUE(has(L"--app=http://127.0.0.1:5000/#token=abc"));
  EXPECT_TRUE(has(L"--user-data-dir=C:\\Users\\Ann Lee\\AppData\\Local\\Quaylark\\Edge"));
  EXPECT_TRUE(has(L"--window-size=1180,760"));
  EXPECT_TRUE(has(L"--window-position=370,140"));
}

// HKEY_CURRENT_USER's registration of msedge.exe, set for one test and
// removed after it.
class UserAppPath {
 public:
  explicit UserAppPath(const std::wstring& value) {
    HKEY key = nullptr;
    created_ = ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
               ERROR_SUCCESS;
    if (!created_) return;
    created_ = ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                DWORD((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    ::RegCloseKey(key);
  }
  ~UserAppPath() { ::RegDeleteKeyW(HKEY_CURRENT_USER, kKey); }
  bool Created() const { return created_; }

 private:
  static constexpr wchar_t kKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  bool created_ = false;
};

std::wstring standIn() {
  const std::string path = QK_STAND_IN_EDGE;
  std::wstring wide(path.begin(), path.end());  // a path of this machine's build folder: ASCII
  for (auto& c : wide) c = c == L'/' ? L'\\' : c;
  return wide;
}

// One test for the one registry key, so that no two runs at once share it.
TEST(FindEdge, TheUsersRegistrationComesFirstWhenItsFileIsThere) {
  {
    UserAppPath registered(L"\"" + standIn() + L"\"");  // quoted, as installers often write it
    ASSERT_TRUE(registered.Created());
    auto candidates = EdgeCandidates();
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.front(), standIn());
    EXPECT_EQ(FindEdge(), standIn());
  }
  {
    UserAppPath registered(L"C:\\nowhere\\msedge.exe");
    ASSERT_TRUE(registered.Created());
    EXPECT_EQ(EdgeCandidates().front(), L"C:\\nowhere\\msedge.exe");
    EXPECT_NE(FindEdge(), std::optional<std::wstring>(L"C:\\nowhere\\msedge.exe"));
  }
  // Without a registration: the folders Edge installs itself into.
  auto candidates = EdgeCandidates();
  ASSERT_GE(candidates.size(), 3u);
  const std::wstring below = L"\\Microsoft\\Edge\\Application\\msedge.exe";
  for (const auto& c : candidates) {
    EXPECT_NE(c, standIn());
    EXPECT_TRUE(c.ends_with(below)) << c.size();
  }
}

}  // namespace
}  // namespace qk::shell
