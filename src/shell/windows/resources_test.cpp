// quaylark.exe as a file: a Windows program (no console window), with its
// manifest, icon and version record as resources. Windows reads the manifest
// from the program file alone, so a build that dropped the resource script
// would run without DPI awareness and with the old controls.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "version.h"

namespace {

// The program sits beside this test in the build folder.
std::wstring programPath() {
  std::wstring self(MAX_PATH, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, self.data(), DWORD(self.size()));
  self.resize(n);
  return self.substr(0, self.find_last_of(L"\\/") + 1) + L"quaylark.exe";
}

class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ =
        ::LoadLibraryExW(programPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot load quaylark.exe: error " << ::GetLastError();
  }
  void TearDown() override {
    if (module_) ::FreeLibrary(module_);
  }

  // The bytes of one resource; empty when there is none.
  std::string_view resource(LPCWSTR type, WORD id) const {
    HRSRC found = ::FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(module_, found);
    if (!loaded) return {};
    return {static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(module_, found)};
  }

  HMODULE module_ = nullptr;
};

TEST_F(ProgramResources, TheManifestAsksForDpiAwarenessTheInvokersRightsAndCommonControls6) {
  std::string_view manifest = resource(RT_MANIFEST, 1);  // the one Windows reads when the program starts
  ASSERT_FALSE(manifest.empty());
  for (std::string_view wanted :
       {"<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2",
        "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm<", "level=\"asInvoker\"",
        "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""}) {
    EXPECT_NE(manifest.find(wanted), std::string_view::npos) << wanted;
  }
  EXPECT_EQ(manifest.find("requireAdministrator"), std::string_view::npos);
}

TEST_F(ProgramResources, TheIconGroupNamesImagesThatArePresent) {
  std::string_view group = resource(RT_GROUP_ICON, 1);
  // A header of three 16-bit words (reserved, type 1 for icons, count), then
  // one 14-byte entry per image whose last word is the image's resource id.
  ASSERT_GE(group.size(), 6u);
  auto word = [&](size_t at) { return uint16_t(uint8_t(group[at]) | uint8_t(group[at + 1]) << 8); };
  EXPECT_EQ(word(2), 1);
  uint16_t count = word(4);
  ASSERT_GE(count, 1);
  ASSERT_GE(group.size(), 6u + 14u * count);
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t id = word(6 + 14 * i + 12);
    EXPECT_GT(resource(RT_ICON, id).size(), 40u) << "image " << id;  // at least a bitmap header
  }
}

TEST(ProgramFile, IsAWindowsProgramNotAConsoleOne) {
  std::ifstream in(std::filesystem::path(programPath()), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), sizeof(IMAGE_DOS_HEADER));
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, bytes.data(), sizeof dos);
  ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
  ASSERT_GE(bytes.size(), size_t(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64));
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof nt);
  ASSERT_EQ(nt.Signature, DWORD(IMAGE_NT_SIGNATURE));
  ASSERT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

// The file's properties as Windows shows them: the product's name and the
// project's version.
TEST(ProgramFile, ItsVersionRecordNamesTheProductAndTheProjectsVersion) {
  const std::wstring path = programPath();
  DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_GT(size, 0u) << "no version record: error " << ::GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  auto text = [&](const wchar_t* name) -> std::wstring {
    void* value = nullptr;
    UINT len = 0;
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(info.data(), query.c_str(), &value, &len) || len == 0) return L"";
    return std::wstring(static_cast<const wchar_t*>(value), len - 1);  // len counts the final NUL
  };
  const std::string version = QK_VERSION_TEXT;
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(text(L"ProductName"), L"Quaylark");
  EXPECT_EQ(text(L"ProductVersion"), std::wstring(version.begin(), version.end()));
  EXPECT_EQ(text(L"FileVersion"), std::wstring(version.begin(), version.end()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  const unsigned parts[] = {QK_VERSION_PARTS};
  EXPECT_EQ(fixed->dwProductVersionMS, (parts[0] << 16) | parts[1]);
  EXPECT_EQ(fixed->dwProductVersionLS, (parts[2] << 16) | parts[3]);
  EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
}

}  // namespace
