#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "platform/sys_error.h"

namespace qk::platform {
namespace {

TEST(FreeSpace, MatchesTheFileSystemsAvailableBlocks) {
  auto got = FreeSpace("/tmp");
  ASSERT_TRUE(got) << got.error().Text();
  struct statvfs st {};
  ASSERT_EQ(::statvfs("/tmp", &st), 0);
  // Other writers may change the figure between the two calls; a block size
  // either way is plenty of room for that on a quiet test machine.
  const int64_t expected = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  EXPECT_GT(*got, 0);
  EXPECT_NEAR(static_cast<double>(*got), static_cast<double>(expected), 64.0 * 1024 * 1024);
}

TEST(FreeSpace, AMissingFolderIsAPathError) {
  auto got = FreeSpace("/nonexistent-qk-folder/below");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotExist(got.error())) << got.error().Text();
}

}  // namespace
}  // namespace qk::platform
