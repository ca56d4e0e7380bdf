/*
 * Tests Place, which moves a finished partial file into a folder under a given name and, when that
 * name is taken, tries numbered variants. An existing regular file, or a link to one, whose bytes
 * match is reused and the partial is dropped; folders and special files are skipped. Each test
 * builds its own temporary tree, calls Place through placeIt and checks the returned path, the
 * bytes on disk and whether the partial survived. A last test covers HashFile reading through a
 * buffer smaller than the file.
 */
#include "transfer/place.h"

#include <unistd.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "platform/sys_error.h"

namespace qk::transfer {
namespace {

namespace fs = std::filesystem;

class PlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and tests out of each other's folders.
    dir_ = fs::temp_directory_path() / ("qk-place-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run that had the same process id and test.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "month");
    // Scratch buffer handed to Place on every call.
    buf_.resize(4096);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const fs::path& p, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // anything reads them.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Hashes and sizes the content itself, so Place is always told the truth about the partial it
  // moves.
  Result<std::string> placeIt(const std::string& content, const std::string& name = "IMG.jpg") {
    partial_ = write(dir_ / "p.part", content);
    return Place(partial_, (dir_ / "month").string(), name, Sha256Hex(content), static_cast<int64_t>(content.size()),
                 buf_);
  }

  fs::path dir_;
  std::string partial_;
  std::vector<uint8_t> buf_;
};

TEST_F(PlaceTest, FreeNameIsUsed) {
  auto got = placeIt("photo");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (dir_ / "month" / "IMG.jpg").string());
  EXPECT_EQ(read(*got), "photo");
  EXPECT_FALSE(fs::exists(partial_));
}

TEST_F(PlaceTest, TakenNamesAreNumberedAndIdenticalFileReused) {
  write(dir_ / "month" / "IMG.jpg", "other");
  write(dir_ / "month" / "IMG (2).jpg", "photo");
  auto got = placeIt("photo");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (dir_ / "month" / "IMG (2).jpg").string());
  EXPECT_FALSE(fs::exists(partial_));  // the duplicate partial is removed
  EXPECT_EQ(read(dir_ / "month" / "IMG.jpg"), "other");

  // Same size, other bytes: passed over, never changed.
  write(dir_ / "month" / "IMG (3).jpg", "phot0");
  // "other", "photo" and "phot0" all differ from "photX", so names 1 to 3 are skipped and (4) is
  // the first free one.
  auto next = placeIt("photX");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (dir_ / "month" / "IMG (4).jpg").string());
  EXPECT_EQ(read(dir_ / "month" / "IMG (3).jpg"), "phot0");
}

TEST_F(PlaceTest, FolderAndSpecialFilesArePassedOver) {
  fs::create_directories(dir_ / "month" / "IMG.jpg");
#ifdef _WIN32
  const char* want = "IMG (2).jpg";  // no pipes in a Windows folder
#else
  // A named pipe is neither a folder nor a regular file. With the folder on IMG.jpg, the result
  // moves past (2) to (3).
  ASSERT_EQ(::mkfifo((dir_ / "month" / "IMG (2).jpg").c_str(), 0600), 0);
  const char* want = "IMG (3).jpg";
#endif
  auto got = placeIt("photo");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (dir_ / "month" / want).string());
  EXPECT_TRUE(fs::is_directory(dir_ / "month" / "IMG.jpg"));
}

#ifndef _WIN32
// Links need rights that Windows gives few users.
TEST_F(PlaceTest, LinkToIdenticalFileCountsAsInPlace) {
  write(dir_ / "target.jpg", "photo");
  // The name in the folder is a link; its target holds the same bytes, so Place reuses it.
  fs::create_symlink(dir_ / "target.jpg", dir_ / "month" / "IMG.jpg");
  auto got = placeIt("photo");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (dir_ / "month" / "IMG.jpg").string());
}

#endif

TEST_F(PlaceTest, OtherFailuresKeepThePartial) {
  partial_ = write(dir_ / "p.part", "photo");
  // The destination folder was never created, so Place fails with a path error and leaves the
  // partial where it was.
  auto got = Place(partial_, (dir_ / "missing").string(), "IMG.jpg", Sha256Hex("photo"), 5, buf_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(platform::IsPathError(got.error()));
  EXPECT_TRUE(fs::exists(partial_));
}

#ifndef _WIN32
// 9999 folders take minutes under Wine; the loop is the same on every system.
TEST_F(PlaceTest, EveryNameTaken) {
  for (int n = 1; n <= 9999; ++n) {
    // n = 1 takes the bare name and n = 2 to 9999 take the numbered names. Folders are used so
    // that no name can match the content.
    fs::create_directory(dir_ / "month" / (n < 2 ? "a.jpg" : "a (" + std::to_string(n) + ").jpg"));
  }
  auto got = placeIt("photo", "a.jpg");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "every name for a.jpg in " + (dir_ / "month").string() + " is taken");
  EXPECT_TRUE(fs::exists(partial_));
}

#endif

TEST(HashFile, HashesThroughSmallBuffer) {
  fs::path p = fs::temp_directory_path() / ("qk-hash-" + std::to_string(::getpid()));
  std::string content(10000, 'x');
  std::ofstream(p, std::ios::binary) << content;
  // 10000 is 1428 × 7 + 4, so the last read fills only part of the buffer.
  std::vector<uint8_t> buf(7);
  EXPECT_EQ(HashFile(p.string(), buf).value(), Sha256Hex(content));
  fs::remove(p);
  // Once the file is gone, the error is recognised as not-exist.
  EXPECT_TRUE(platform::IsNotExist(HashFile(p.string(), buf).error()));
}

}  // namespace
}  // namespace qk::transfer
