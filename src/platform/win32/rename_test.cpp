/*
 * Tests RenameNoReplace in a test folder: refusal on an existing file or folder, errors as values
 * for a missing source or a NUL in the path, and moves into folders whose paths pass the classic
 * 260-character limit. Put and Read open files through FsPath, and the deep test reads through the
 * long form.
 */
#include "platform/rename.h"

#include <fstream>

#include "platform/long_path.h"
#include "platform/sys_error.h"
#include "platform/win32/test_folder.h"

namespace qk::platform {
namespace {

class MoveNoReplace : public TestFolder {
 protected:
  void Put(const std::string& path, const std::string& text) { std::ofstream(FsPath(path)) << text; }
  std::string Read(const std::string& path) {
    std::ifstream in(FsPath(path));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(MoveNoReplace, NeverReplacesAndSaysTheTargetExists) {
  Put(At("a"), "new");
  Put(At("taken"), "old");
  // After the refusal both files must keep their own contents.
  auto refused = RenameNoReplace(At("a"), At("taken"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsExist(refused.error())) << refused.error().Text();
  EXPECT_TRUE(IsPathError(refused.error()));
  // rfind from position 0 checks that the text starts with the op and the target.
  EXPECT_EQ(refused.error().Text().rfind("rename " + At("taken") + ": ", 0), 0u) << refused.error().Text();
  EXPECT_EQ(Read(At("taken")), "old");
  EXPECT_EQ(Read(At("a")), "new");

  // A folder of that name is an existing target too, so a caller moves on to
  // the next name.
  std::filesystem::create_directory(FsPath(At("folder")));
  auto folder = RenameNoReplace(At("a"), At("folder"));
  ASSERT_FALSE(folder);
  EXPECT_TRUE(IsExist(folder.error())) << folder.error().Text();

  ASSERT_TRUE(RenameNoReplace(At("a"), At("b")));
  EXPECT_FALSE(std::filesystem::exists(FsPath(At("a"))));
  EXPECT_EQ(Read(At("b")), "new");
}

TEST_F(MoveNoReplace, FailuresAreValues) {
  auto missing = RenameNoReplace(At("nothing"), At("x"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Text();

  Put(At("b"), "x");
  // A NUL inside the target fails in WidePath before any move, so no file c appears.
  auto nul = RenameNoReplace(At("b"), At("c") + std::string("\0x", 2));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(IsPathError(nul.error()));
  EXPECT_FALSE(std::filesystem::exists(FsPath(At("c"))));
}

TEST_F(MoveNoReplace, PathsBeyondTheClassicLimitTakeTheLongForm) {
  // A folder whose path is far longer than 260 characters, made through the
  // long form, and a move into it by its plain path.
  std::string deep = Utf8Path(dir_);
  // Each level adds a backslash and 60 letters, 61 characters, until the path passes 300, each
  // level named by the next letter.
  for (int i = 0; deep.size() < 300; ++i) {
    deep += "\\" + std::string(60, static_cast<char>('a' + i));
    ASSERT_TRUE(::CreateDirectoryW(Utf16(WindowsLongPath(deep)).value().c_str(), nullptr)) << ::GetLastError();
  }
  Put(At("short"), "far");
  const std::string target = deep + "\\IMG_0001 (2).jpg";
  // The target is checked to be at least 248 characters, so the move relies on the long form.
  ASSERT_GE(target.size(), 248u);
  auto moved = RenameNoReplace(At("short"), target);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(Read(WindowsLongPath(target)), "far");

  Put(At("again"), "other");
  // A second move onto the same target is refused and leaves the first contents in place.
  auto refused = RenameNoReplace(At("again"), target);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsExist(refused.error()));
  EXPECT_EQ(Read(WindowsLongPath(target)), "far");
  EXPECT_TRUE(::DeleteFileW(Utf16(WindowsLongPath(target)).value().c_str()));
  // Folders are removed deepest first, cutting one level off deep each time, until it is back at
  // the test folder.
  while (deep.size() > Utf8Path(dir_).size()) {
    EXPECT_TRUE(::RemoveDirectoryW(Utf16(WindowsLongPath(deep)).value().c_str())) << ::GetLastError();
    deep.resize(deep.rfind('\\'));
  }
}

}  // namespace
}  // namespace qk::platform
