/*
 * Windows tests of the atomic and descriptor writes, the lock, free space and the classing of
 * system error codes. Each fixture test works in a folder from TestFolder, where At names a path,
 * and Read reads a file back in binary so line ends stay as written.
 */
#include <fcntl.h>
#include <io.h>

#include <fstream>
#include <sstream>

#include "platform/durable.h"
#include "platform/file_lock.h"
#include "platform/free_space.h"
#include "platform/sys_error.h"
#include "platform/win32/test_folder.h"

namespace qk::platform {
namespace {

class Files : public TestFolder {
 protected:
  std::string Read(const std::string& path) {
    std::ifstream in(FsPath(path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(Files, WriteFileAtomicReplacesAndLeavesNoTemporaryFile) {
  const std::string path = At("devices.json");
  ASSERT_TRUE(WriteFileAtomic(path, "one\n"));
  ASSERT_TRUE(WriteFileAtomic(path, "two\n"));
  EXPECT_EQ(Read(path), "two\n");  // no text-mode line ends
  EXPECT_FALSE(std::filesystem::exists(FsPath(path + ".tmp")));
  // SyncDir does nothing on Windows and must still report success.
  EXPECT_TRUE(SyncDir(Utf8Path(dir_)));

  // The folder is missing, so opening the temporary file fails first, which is why the text starts
  // with "open ".
  auto missing = WriteFileAtomic(At("missing\\x.json"), "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Text();
  EXPECT_TRUE(IsPathError(missing.error()));
  EXPECT_EQ(missing.error().Text().rfind("open ", 0), 0u) << missing.error().Text();
}

TEST_F(Files, WritesAndFlushesThroughADescriptor) {
  const std::string path = At("log.jsonl");
  int fd = ::_wopen(Utf16(path).value().c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0);
  std::string big(3 * 1024 * 1024 + 7, 'x');
  EXPECT_TRUE(WriteAll(fd, "{\"a\":1}\n", path));
  EXPECT_TRUE(WriteAll(fd, big, path));
  // A no-op here; it must leave the following flush unharmed.
  StartWriteback(fd, 0, 8);
  EXPECT_TRUE(SyncFd(fd, path));
  ::_close(fd);
  EXPECT_EQ(Read(path), "{\"a\":1}\n" + big);

  // The descriptor is closed, so no handle is found and the error must still name the path.
  auto closed = SyncFd(fd, path);
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().Text().find(path), std::string::npos);
}

TEST_F(Files, OneLockHolderAtATime) {
  const std::string path = At(".lock");
  auto first = FileLock::TryLock(path);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Held());
  // The lock belongs to the first handle, so a second try in the same process is refused.
  auto second = FileLock::TryLock(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrLockHeld)) << second.error().Text();

  // Moving the lock keeps it held; only Release frees it.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(FileLock::TryLock(path));
  moved.Release();
  EXPECT_FALSE(moved.Held());
  EXPECT_TRUE(FileLock::TryLock(path));

  // A missing folder fails at the open, which must not be mistaken for a held lock.
  auto nowhere = FileLock::TryLock(At("missing\\.lock"));
  ASSERT_FALSE(nowhere);
  EXPECT_FALSE(Is(nowhere.error(), ErrLockHeld));
}

TEST_F(Files, FreeSpaceAnswersAndAMissingFolderFails) {
  auto got = FreeSpace(Utf8Path(dir_));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_GT(*got, 0);
  // The figure the system gives for the same folder through another door.
  const auto space = std::filesystem::space(dir_);
  // Other writers may change the free space between the two calls, hence the 64 MiB margin.
  EXPECT_NEAR(static_cast<double>(*got), static_cast<double>(space.available), 64.0 * 1024 * 1024);

  auto missing = FreeSpace(At("not-yet"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Text();
}

TEST(SysError, ClassifiesWindowsCodesInTheChain) {
  // The classifiers find the SysError through the wrapping Errorf adds.
  Error full = Errorf("copy IMG_1.JPG: {}", Wrap(SysErr("write", "D:\\x", ERROR_DISK_FULL)));
  EXPECT_TRUE(IsNoSpace(full));
  EXPECT_TRUE(IsNoSpace(SysErr("write", "", ERROR_HANDLE_DISK_FULL)));
  EXPECT_FALSE(IsPathError(full));
  EXPECT_TRUE(IsExist(SysErr("rename", "", ERROR_ALREADY_EXISTS)));
  EXPECT_TRUE(IsNotExist(SysErr("open", "", ERROR_PATH_NOT_FOUND)));
  // Access denied is a path error but not a missing target.
  EXPECT_FALSE(IsNotExist(SysErr("open", "", ERROR_ACCESS_DENIED)));
  // The system's words, without its line break.
  std::string text = SysErr("open", "C:\\a", ERROR_FILE_NOT_FOUND).Text();
  EXPECT_EQ(text.rfind("open C:\\a: ", 0), 0u);
  EXPECT_GT(text.size(), std::string("open C:\\a: ").size());
  EXPECT_NE(text.back(), '\n');
}

}  // namespace
}  // namespace qk::platform
