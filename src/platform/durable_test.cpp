/*
 * Checks that WriteFileAtomic replaces a file's bytes, sets its mode and leaves no temporary file,
 * and that a missing folder reports a not-exist "open" path error. Also checks that error
 * classification finds a system cause inside a wrapped error.
 */
#include "platform/durable.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/sandbox.h"

#include "platform/sys_error.h"

namespace qk::platform {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary, so bytes come back unchanged.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Durable, WriteFileAtomicReplacesWithModeAndLeavesNoTemp) {
  test::Sandbox sandbox("durable");
  const fs::path dir = sandbox.Root();
  std::string path = (dir / "devices.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(slurp(path), "two");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The second write replaced the file, yet the mode is still 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The folder is missing, so opening the temporary file fails.
  auto r = WriteFileAtomic((dir / "missing" / "x.json").string(), "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_TRUE(IsPathError(r.error()));
  EXPECT_FALSE(IsNoSpace(r.error()));
  EXPECT_NE(r.error().Text().find("open "), std::string::npos);
}

TEST(SysError, ClassifiesWrappedCauses) {
  // IsNoSpace finds ENOSPC through the wrapping, while IsPathError looks only at the outer error.
  Error full = Errorf("copy IMG_1.JPG: {}", Wrap(SysErr("write", "/d/x", ENOSPC)));
  EXPECT_TRUE(IsNoSpace(full));
  // A quota error counts as no space too.
  EXPECT_TRUE(IsNoSpace(SysErr("write", "", EDQUOT)));
  EXPECT_FALSE(IsPathError(full));
  EXPECT_EQ(SysErr("open", "/a", ENOENT).Text(), "open /a: No such file or directory");
}

}  // namespace
}  // namespace qk::platform
