/*
 * Checks RenameNoReplace. An existing target is refused with an exists error whose text names the
 * target, and the target keeps its old content. A free name is moved to. A target with an embedded
 * NUL is refused without creating the cut-short path.
 */
#include "platform/rename.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/sandbox.h"

#include "platform/sys_error.h"

namespace qk::platform {
namespace {

namespace fs = std::filesystem;

TEST(RenameNoReplace, MovesButNeverReplaces) {
  test::Sandbox sandbox("rename");
  const fs::path dir = sandbox.Root();
  std::ofstream(dir / "a") << "new";
  std::ofstream(dir / "taken") << "old";

  auto refused = RenameNoReplace((dir / "a").string(), (dir / "taken").string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsExist(refused.error()));
  // rfind with position 0 returns 0 only when the text starts with "rename <target>: ".
  EXPECT_EQ(refused.error().Text().rfind("rename " + (dir / "taken").string() + ": ", 0), 0u);
  std::ifstream kept(dir / "taken");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");

  ASSERT_TRUE(RenameNoReplace((dir / "a").string(), (dir / "b").string()));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::exists(dir / "b"));

  // The two characters are a NUL and an 'x', so the system would see only the path ending in "c".
  std::string withNul = (dir / "c").string() + std::string("\0x", 2);
  auto nul = RenameNoReplace((dir / "b").string(), withNul);
  ASSERT_FALSE(nul);
  EXPECT_TRUE(IsPathError(nul.error()));
  EXPECT_FALSE(fs::exists(dir / "c"));
}

}  // namespace
}  // namespace qk::platform
