#include "platform/long_path.h"

#include <gtest/gtest.h>

namespace qk::platform {
namespace {

TEST(LongPath, WindowsFormTable) {
  const std::string a245(245, 'a'), b240(240, 'b'), c250(250, 'c');
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"C:\\" + std::string(244, 'a'), "C:\\" + std::string(244, 'a')},  // 247 bytes: unchanged
      {"C:\\" + a245, "\\\\?\\C:\\" + a245},                             // 248 bytes: prefixed
      {"\\\\server\\share\\" + b240, "\\\\?\\UNC\\server\\share\\" + b240},
      {"\\\\?\\C:\\" + a245, "\\\\?\\C:\\" + a245},    // already in the long form
      {std::string(300, 'r'), std::string(300, 'r')},  // relative
      {"x\\" + c250, "x\\" + c250},                    // relative with folders
      {"C:\\x\\.\\y\\\\..\\" + c250, "\\\\?\\C:\\x\\" + c250},
      {"C:/x/y/" + c250, "\\\\?\\C:\\x\\y\\" + c250},                                // the long form takes no "/"
      {"C:\\..\\..\\" + c250, "\\\\?\\C:\\" + c250},                                 // never above the drive
      {"\\\\server\\share\\..\\..\\" + c250, "\\\\?\\UNC\\server\\share\\" + c250},  // nor above the share
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsLongPath(c.in), c.want) << c.in.substr(0, 40);
}

TEST(LongPath, TheSystemsOwnForm) {
  const std::string p248 = "C:\\" + std::string(245, 'a');
#ifdef _WIN32
  EXPECT_EQ(LongPath(p248), "\\\\?\\" + p248);
#else
  EXPECT_EQ(LongPath(p248), p248);  // POSIX paths pass unchanged
#endif
  EXPECT_EQ(LongPath("C:\\short"), "C:\\short");
}

}  // namespace
}  // namespace qk::platform
