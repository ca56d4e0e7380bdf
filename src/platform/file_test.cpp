// The file calls as the store, the transfer and the session use them; the
// same tests run on Linux and, cross-built, on Windows.
#include <array>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "platform/durable.h"
#include "platform/entries.h"
#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/path.h"
#include "platform/random.h"
#include "platform/rename.h"
#include "platform/sys_error.h"

namespace qk::platform {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<uint8_t, 8> id{};
    RandomBytes(id);
    dir_ = JoinPath(::testing::TempDir(), "qk-file-" + Hex(std::span<const uint8_t>(id)));
    ASSERT_TRUE(MakeDir(dir_, 0700));
  }
  // The folder's name is ASCII; what lies in it is removed by the library,
  // whatever its names.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(dir_), ec);
  }
  std::string at(std::string_view name) const { return JoinPath(dir_, name); }

  static void put(const std::string& path, std::string_view data) {
    auto f = File::Open(path, File::Mode::kWriteTruncate);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE(f->Write(data));
    ASSERT_TRUE(f->Close());
  }
  static std::string get(const std::string& path) {
    auto f = File::Open(path, File::Mode::kRead);
    if (!f) return "<" + f.error().Text() + ">";
    std::string out;
    std::array<char, 3> buf{};  // smaller than the files: reads continue
    for (;;) {
      auto n = f->Read(std::span<char>(buf));
      if (!n) return "<" + n.error().Text() + ">";
      if (*n == 0) return out;
      out.append(buf.data(), *n);
    }
  }

  std::string dir_;
};

TEST_F(FileTest, ModesKeepOrEmptyWhatIsThere) {
  struct Case {
    File::Mode mode;
    bool writes;
    std::string want;  // after writing "AB" over "hello"
  };
  const Case cases[] = {
      {File::Mode::kRead, false, "hello"},
      {File::Mode::kReadNoFollow, false, "hello"},
      {File::Mode::kReadWrite, true, "ABllo"},  // never emptied
      {File::Mode::kWriteTruncate, true, "AB"},
  };
  for (const Case& c : cases) {
    const std::string path = at("f.txt");
    put(path, "hello");
    auto f = File::Open(path, c.mode);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(static_cast<bool>(f->Write("AB")), c.writes) << static_cast<int>(c.mode);
    ASSERT_TRUE(f->Close());
    EXPECT_TRUE(f->Close());  // a second close does nothing
    EXPECT_EQ(get(path), c.want) << static_cast<int>(c.mode);
  }
}

TEST_F(FileTest, MissingFilesAndNulsAreRefused) {
  for (File::Mode mode : {File::Mode::kRead, File::Mode::kReadNoFollow}) {
    auto f = File::Open(at("none"), mode);
    ASSERT_FALSE(f);
    EXPECT_TRUE(IsNotExist(f.error())) << f.error().Text();
    EXPECT_NE(f.error().Text().find("open "), std::string::npos) << f.error().Text();
  }
  // Made when missing; a missing folder is not.
  EXPECT_TRUE(File::Open(at("new"), File::Mode::kReadWrite));
  EXPECT_TRUE(IsNotExist(File::Open(at("no/such/new"), File::Mode::kReadWrite).error()));

  put(at("a"), "x");
  auto nul = File::Open(at(std::string("a\0b", 3)), File::Mode::kWriteTruncate);
  ASSERT_FALSE(nul);
  EXPECT_TRUE(IsPathError(nul.error())) << nul.error().Text();
  EXPECT_EQ(get(at("a")), "x");  // the shorter name was not opened
}

// The log writes at an offset and cuts back a failed line; the engine cuts a
// partial file and goes on where it stands.
TEST_F(FileTest, PositionedWritesAndCutsLeaveThePosition) {
  const std::string path = at("log.jsonl");
  auto f = File::Open(path, File::Mode::kReadWrite);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("hello"));  // position 5
  ASSERT_TRUE(f->WriteAt("XY", 1));
  ASSERT_TRUE(f->Truncate(2));
  ASSERT_TRUE(f->Write("!"));  // still at 5: the gap reads as zeros
  ASSERT_TRUE(f->Sync());
  auto info = f->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileKind::kRegular);
  EXPECT_EQ(info->size, 6);
  ASSERT_TRUE(f->Seek(1));
  std::array<char, 8> buf{};
  auto n = f->Read(std::span<char>(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), std::string("X\0\0\0!", 5));
  auto end = f->Read(std::span<char>(buf));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  ASSERT_TRUE(f->Close());

  ASSERT_TRUE(TruncateFile(path, 1));
  EXPECT_EQ(get(path), "h");
  EXPECT_TRUE(IsNotExist(TruncateFile(at("none"), 0).error()));
}

TEST_F(FileTest, StatTellsKindsAndSizes) {
  put(at("f"), "12345");
  ASSERT_TRUE(MakeDir(at("d"), 0755));
  struct Case {
    std::string name;
    FileKind kind;
    int64_t size;  // -1: any
  };
  const Case cases[] = {{"f", FileKind::kRegular, 5}, {"d", FileKind::kFolder, -1}};
  for (const Case& c : cases) {
    for (auto* stat : {&Stat, &StatNoFollow}) {
      auto info = stat(at(c.name));
      ASSERT_TRUE(info) << info.error().Text();
      EXPECT_EQ(info->kind, c.kind) << c.name;
      if (c.size >= 0) {
        EXPECT_EQ(info->size, c.size) << c.name;
      }
    }
  }
  auto missing = Stat(at("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_NE(missing.error().Text().find("stat "), std::string::npos);
  EXPECT_TRUE(IsNotExist(StatNoFollow(at("none")).error()));
}

#ifndef _WIN32
// Links need rights that Windows gives few users; the POSIX side only.
TEST_F(FileTest, LinksAreFollowedOrNot) {
  put(at("f"), "12345");
  std::filesystem::create_symlink(at("f"), at("link"));
  EXPECT_EQ(Stat(at("link"))->kind, FileKind::kRegular);
  EXPECT_EQ(StatNoFollow(at("link"))->kind, FileKind::kOther);
  auto f = File::Open(at("link"), File::Mode::kReadNoFollow);
  EXPECT_FALSE(f);
}
#endif

// Placing flushes a copy that an earlier run left, which it only reads.
TEST_F(FileTest, SyncFileFlushesAFileNotOpenHere) {
  put(at("f"), "x");
  EXPECT_TRUE(SyncFile(at("f")));
  EXPECT_EQ(get(at("f")), "x");
  auto missing = SyncFile(at("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Text();
}

TEST_F(FileTest, SetFileTimesIsWhatStatReads) {
  put(at("f"), "x");
  // A multiple of 100 ns, the finest step that Windows keeps.
  const auto when = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1700000000)) +
                    std::chrono::nanoseconds(123456700);
  ASSERT_TRUE(SetFileTimes(at("f"), when));
  EXPECT_EQ(Stat(at("f"))->modified, when);
  EXPECT_TRUE(IsNotExist(SetFileTimes(at("none"), when).error()));
}

TEST_F(FileTest, FoldersAndRemovals) {
  ASSERT_TRUE(MakeDir(at("d"), 0700));
  auto again = MakeDir(at("d"), 0700);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExist(again.error())) << again.error().Text();
  put(at("f"), "x");
  EXPECT_TRUE(IsExist(MakeDir(at("f"), 0700).error()));  // a file has the name
  auto orphan = MakeDir(at("no/such"), 0700);
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(IsNotExist(orphan.error())) << orphan.error().Text();

  ASSERT_TRUE(RemoveFile(at("f")));
  EXPECT_TRUE(IsNotExist(RemoveFile(at("f")).error()));
  EXPECT_FALSE(RemoveFile(at("d")));  // folders are not removed
  EXPECT_EQ(Stat(at("d"))->kind, FileKind::kFolder);
}

TEST_F(FileTest, RenameReplacingTakesTheTargetsPlace) {
  put(at("new.tmp"), "new");
  put(at("old"), "old");
  ASSERT_TRUE(RenameReplacing(at("new.tmp"), at("old")));
  EXPECT_EQ(get(at("old")), "new");
  EXPECT_TRUE(IsNotExist(Stat(at("new.tmp")).error()));
  auto missing = RenameReplacing(at("new.tmp"), at("old"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// Names beyond ASCII, and paths beyond the classic 260 characters of Windows,
// work through every call.
TEST_F(FileTest, LongAndNonAsciiPaths) {
  std::string folder = at("Fotos \xc3\xbc \xe5\x86\x99\xe7\x9c\x9f");  // "Fotos ü 写真"
  ASSERT_TRUE(MakeDir(folder, 0700));
  for (int i = 0; i < 4; ++i) {
    folder = JoinPath(folder, std::string(70, static_cast<char>('a' + i)));
    ASSERT_TRUE(MakeDir(folder, 0700)) << folder.size();
  }
  ASSERT_GT(folder.size(), 300u);
  const std::string path = JoinPath(folder, "IMG_0001 \xc3\xa9.HEIC");
  put(path, "bytes");
  EXPECT_EQ(get(path), "bytes");
  EXPECT_EQ(ParentDir(path), folder);
  auto info = Stat(path);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->size, 5);
  ASSERT_TRUE(RenameReplacing(path, path + ".2"));
  ASSERT_TRUE(TruncateFile(path + ".2", 2));
  EXPECT_EQ(get(path + ".2"), "by");
  EXPECT_TRUE(RemoveFile(path + ".2"));
}

TEST(Path, JoinAndParent) {
  struct Case {
    std::string dir, name, joined;
  };
#ifdef _WIN32
  const Case joins[] = {
      {"C:\\a", "b", "C:\\a\\b"}, {"C:\\a\\", "b", "C:\\a\\b"}, {"C:/a/", "b", "C:/a/b"}, {"", "b", "b"}};
  const Case parents[] = {{"C:\\a\\b", "", "C:\\a"}, {"C:/a/b", "", "C:/a"}, {"b", "", "."}, {"C:\\", "", "C:\\"}};
#else
  const Case joins[] = {{"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"", "b", "b"}};
  const Case parents[] = {{"/a/b", "", "/a"}, {"/a", "", "/"}, {"b", "", "."}, {"/", "", "/"}};
#endif
  for (const Case& c : joins) EXPECT_EQ(JoinPath(c.dir, c.name), c.joined) << c.dir;
  for (const Case& c : parents) EXPECT_EQ(ParentDir(c.dir), c.joined) << c.dir;
}

}  // namespace
}  // namespace qk::platform
