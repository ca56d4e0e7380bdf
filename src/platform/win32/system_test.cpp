#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/folders.h"
#include "platform/host.h"
#include "platform/local_date.h"
#include "platform/local_time.h"
#include "platform/mime_types.h"
#include "platform/multicast.h"
#include "platform/open_file.h"
#include "platform/random.h"
#include "platform/sys_error.h"
#include "platform/win32/test_folder.h"

namespace qk::platform {
namespace {

// The variable as the system's environment holds it, in UTF-8.
std::string EnvUtf8(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v ? Utf8(v).value() : std::string();
}

TEST(Folders, TheUsersKnownFolders) {
  // The environment that the system made for this user names the same folders.
  struct Case {
    Result<std::string> got;
    const wchar_t* env;
  };
  Case cases[] = {{ConfigDir(), L"APPDATA"}, {HomeDir(), L"USERPROFILE"}, {DataDir(), L"LOCALAPPDATA"}};
  for (Case& c : cases) {
    ASSERT_TRUE(c.got) << c.got.error().Text();
    EXPECT_EQ(*c.got, EnvUtf8(c.env));
    EXPECT_EQ(c.got->substr(1, 2), ":\\") << *c.got;  // absolute, on a drive
  }
}

TEST(Host, HostNameIsTheComputersName) {
  auto name = HostName();
  ASSERT_TRUE(name) << name.error().Text();
  ASSERT_FALSE(name->empty());
  // COMPUTERNAME is the NetBIOS name: upper case, at most 15 characters.
  std::string netbios = EnvUtf8(L"COMPUTERNAME");
  std::string upper = name->substr(0, 15);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(upper, netbios);
}

TEST(Random, FillsWithFreshBytes) {
  std::vector<uint8_t> a(64), b(64);
  RandomBytes(a);
  RandomBytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(64));
}

TEST(MimeTypes, TheRegistrysContentTypes) {
  // A type of our own, written through the classes root (Wine does not show
  // the user's own classes there), read before the table is first loaded.
  HKEY key{};
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CLASSES_ROOT, L".qktest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t type[] = L"application/x-quaylark-test";
  ::RegSetValueExW(key, L"Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type), sizeof type);
  ::RegCloseKey(key);
  auto exts = ExtensionsForType("application/x-quaylark-test");
  ::RegDeleteKeyW(HKEY_CLASSES_ROOT, L".qktest");
  EXPECT_EQ(exts, (std::vector<std::string>{".qktest"}));
  EXPECT_TRUE(ExtensionsForType("application/x-nothing-lists-this").empty());
}

// Sets TZ for the C runtime for one scope.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    ::_putenv_s("TZ", tz);
    ::_tzset();
  }
  ~ScopedTz() {
    ::_putenv_s("TZ", "");
    ::_tzset();
  }
};

TEST(LocalDate, FollowsTheZone) {
  using namespace std::chrono;
  // 2025-03-01T02:30:00Z is still 28 February west of UTC.
  SysTime t = sys_days(2025y / 3 / 1) + hours(2) + minutes(30);
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(LocalDateOf(t), (LocalDate{2025, 3, 1}));
    EXPECT_EQ(LocalTimeOf(t).offset, seconds(0));
  }
  {
    ScopedTz tz("EST5");
    EXPECT_EQ(LocalDateOf(t), (LocalDate{2025, 2, 28}));
    EXPECT_EQ(LocalTimeOf(t).offset, -hours(5));
  }
  EXPECT_EQ(LocalDateOf(sys_days(1960y / 5 / 4)), (LocalDate{1960, 5, 4}));  // before 1970: the UTC date
}

class OpenFile : public TestFolder {};

TEST_F(OpenFile, TheShellOpensAFileOfAKnownType) {
  // A command script is a type every Windows knows how to open: it runs, and
  // leaves a mark beside itself.
  const std::string script = At("open \xc3\xa9 me.cmd");
  std::ofstream(FsPath(script)) << "@echo opened> \"%~dp0mark.txt\"\r\n";
  auto r = OpenWithDefaultApp(script);
  ASSERT_TRUE(r) << r.error().Text();
  const auto mark = dir_ / L"mark.txt";
  for (int i = 0; i < 1000 && !std::filesystem::exists(mark); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(mark));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the script end before the folder goes
}

TEST_F(OpenFile, NoAppOrABadPathFails) {
  const std::string odd = At("photo.qk-no-such-type");
  std::ofstream(FsPath(odd)) << "x";
  auto none = OpenWithDefaultApp(odd);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no app opened the photo");

  auto missing = OpenWithDefaultApp(At("gone.jpg"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no app opened the photo");

  EXPECT_FALSE(OpenWithDefaultApp(""));
  EXPECT_FALSE(OpenWithDefaultApp(At("a") + std::string("\0b.jpg", 6)));
}

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa_), 0); }
  void TearDown() override { ::WSACleanup(); }
  WSADATA wsa_{};
};

TEST_F(Winsock, MulticastInterfaceIsSetOnTheSocket) {
  // Loopback only, and nothing is sent.
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_TRUE(ShareAddress(s));
  auto set = SetMulticastInterface(s, 0x7F000001);
  ASSERT_TRUE(set) << set.error().Text();
  IN_ADDR got{};
  int len = sizeof got;
  ASSERT_EQ(::getsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<char*>(&got), &len), 0);
  EXPECT_EQ(::ntohl(got.s_addr), 0x7F000001u);
  ::closesocket(s);

  // A closed socket fails with the system's error, as a value (Windows says
  // WSAENOTSOCK, Wine WSAEINVAL).
  auto closed = SetMulticastInterface(s, 0x7F000001);
  ASSERT_FALSE(closed);
  ASSERT_NE(As<SysError>(closed.error()), nullptr);
  EXPECT_NE(As<SysError>(closed.error())->code, 0);
  EXPECT_EQ(closed.error().Text().rfind("setsockopt IP_MULTICAST_IF: ", 0), 0u) << closed.error().Text();
}

}  // namespace
}  // namespace qk::platform
