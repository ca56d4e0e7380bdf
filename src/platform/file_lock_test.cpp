/*
 * Checks that FileLock lets one holder in at a time, against a second try in this process and
 * against a forked child. It also checks that the lock file is owner read/write only, and that an
 * unreachable folder fails with an error other than ErrLockHeld.
 */
#include "platform/file_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace qk::platform {
namespace {

namespace fs = std::filesystem;

// Whether a separate process can take the lock right now.
bool otherProcessCanLock(const std::string& path) {
  pid_t pid = ::fork();
  // The child reports only through its exit code; _exit skips the copied process's exit handlers.
  if (pid == 0) _exit(FileLock::TryLock(path) ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileLock, OneHolderAtATime) {
  test::Sandbox sandbox("lock");
  const fs::path dir = sandbox.Root();
  std::string path = (dir / ".lock").string();

  auto first = FileLock::TryLock(path);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Held());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto second = FileLock::TryLock(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrLockHeld));
  EXPECT_FALSE(otherProcessCanLock(path));

  // Moving keeps the lock held until the new owner releases it.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(otherProcessCanLock(path));
  moved.Release();
  EXPECT_TRUE(otherProcessCanLock(path));
  EXPECT_TRUE(FileLock::TryLock(path));
}

TEST(FileLock, RefusesAFolderThatCannotHoldTheFile) {
  auto lock = FileLock::TryLock("/nonexistent-qk-folder/.lock");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(Is(lock.error(), ErrLockHeld));
}

}  // namespace
}  // namespace qk::platform
