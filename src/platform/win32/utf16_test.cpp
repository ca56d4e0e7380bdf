#include "platform/win32/utf16.h"

#include <fstream>

#include "platform/durable.h"
#include "platform/rename.h"
#include "platform/sys_error.h"
#include "platform/win32/test_folder.h"

namespace qk::platform {
namespace {

TEST(Utf16, RoundTripsNonAsciiText) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},
      {"IMG_0001.HEIC", L"IMG_0001.HEIC"},
      {"F\xc3\xa9vrier", L"F\u00e9vrier"},            // two-byte UTF-8
      {"\xe6\x97\xa5\xe6\x9c\xac", L"\u65e5\u672c"},  // three-byte UTF-8
      {"\xf0\x9f\x93\xb7.jpg", L"\xd83d\xdcf7.jpg"},  // a camera emoji: a surrogate pair
      {"\xef\xbf\xbd", L"\ufffd"},                    // U+FFFD itself is text
  };
  for (const Case& c : cases) {
    auto wide = Utf16(c.utf8);
    ASSERT_TRUE(wide) << c.utf8 << ": " << wide.error().Text();
    EXPECT_EQ(*wide, c.utf16) << c.utf8;
    auto back = Utf8(c.utf16);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.utf8);
  }
}

TEST(Utf16, RefusesWhatWouldNameAnotherFile) {
  // A NUL would cut the text short; a broken byte has no one meaning.
  for (std::string bad :
       {std::string("a\0b", 3), std::string("\xff.jpg"), std::string("\xc3"), std::string("\xed\xa0\x80")}) {
    auto wide = Utf16(bad);
    ASSERT_FALSE(wide) << bad;
    EXPECT_TRUE(IsPathError(wide.error())) << wide.error().Text();
  }
  EXPECT_FALSE(Utf8(std::wstring(L"a\xd800z")));  // a lone surrogate has no UTF-8 form
}

class Utf16Names : public TestFolder {};

TEST_F(Utf16Names, NonAsciiNamesReachTheDiskUnchanged) {
  const std::string name = "Fotos \xc3\xbc \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7.json";
  ASSERT_TRUE(WriteFileAtomic(At(name), "{}"));
  // The folder holds exactly that name in UTF-16, nothing else.
  std::vector<std::wstring> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().wstring());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], Utf16(name).value());

  const std::string moved = "\xc3\x89t\xc3\xa9 2024.json";
  ASSERT_TRUE(RenameNoReplace(At(name), At(moved)));
  std::ifstream in(FsPath(At(moved)));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
}

}  // namespace
}  // namespace qk::platform
