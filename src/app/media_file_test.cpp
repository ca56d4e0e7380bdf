/*
 * Tests the media checks. LooksLikeMedia judges only a buffer's leading bytes. HasMediaName judges
 * only the extension of a path's last component, in any letter case. CheckMediaFile must pass a
 * file on disk only when it is a regular file, not a link, with both a media name and media bytes.
 * The fixture writes each file into a fresh sandbox directory and hands its path to
 * CheckMediaFile.
 */
#include "app/media_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace qk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Views the string's bytes without copying, embedded zero bytes included; the span stays valid
// only while s lives, which here is the whole EXPECT.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(LooksLikeMedia, KnownContainersOnly) {
  struct Case {
    std::string head;
    bool media;
  };
  // The heads hold zero bytes, so each is a std::string literal with the s suffix; a plain literal
  // would end at the first zero. Some literals are split in two because a hex escape swallows
  // every following hex digit: "\x7F" "ELF" written as one piece would run the escape on into E
  // and F.
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, true},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, true},
      {"GIF89a\x01\0"s, true},
      {"RIFF\0\0\0\0WEBPVP8 "s, true},
      {"RIFF\0\0\0\0AVI LIST"s, true},
      {"\0\0\0\x18"
       "ftypheic\0\0\0\0"s,
       true},
      {"\0\0\0\x14"
       "ftypqt  \0\0\0\0"s,
       true},
      {"\0\0\0\x08wide\0\0\0\0mdat"s, true},
      {"II*\0\x08\0\0\0"s, true},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, true},
      {"#!/bin/sh\nrm -rf ~\n"s, false},
      {"[Desktop Entry]\nExec=x"s, false},
      {"\x7F"
       "ELF\x02\x01\x01\0"s,
       false},
      {"MZ\x90\0\x03\0\0\0"s, false},
      {"PK\x03\x04\x14\0\0\0"s, false},
      {"<html><script>"s, false},
      {"\xFF\xD8"s, false},  // too short to tell
      {""s, false},
  };
  for (const Case& c : cases) {
    // PrintToString labels a failing case with its bytes escaped, since most heads are not
    // printable text.
    EXPECT_EQ(LooksLikeMedia(bytes(c.head)), c.media) << testing::PrintToString(c.head);
  }
}

// The expected verdicts show that only the final extension of the last path component counts. A
// media-looking directory fails, an inner ".jpg" before another extension fails, and so does a
// name that is only ".jpg".
TEST(HasMediaName, ExtensionsAnyCase) {
  EXPECT_TRUE(HasMediaName("/x/2024/05/IMG_0001.HEIC"));
  EXPECT_TRUE(HasMediaName("/x/clip.mov"));
  EXPECT_TRUE(HasMediaName("a.JpG"));
  EXPECT_FALSE(HasMediaName("/x/run.sh"));
  EXPECT_FALSE(HasMediaName("/x/photo.jpg.desktop"));
  EXPECT_FALSE(HasMediaName("/x.jpg/noext"));
  EXPECT_FALSE(HasMediaName("/x/.jpg"));
}

// Members initialize in declaration order, so sandbox_ exists before dir_ asks it for the "files"
// directory; swapping the two would use the sandbox before it is built.
class CheckMediaFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned; binary mode keeps the bytes as given.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }
  test::Sandbox sandbox_{"media"};
  fs::path dir_{sandbox_.Dir("files")};
};

TEST_F(CheckMediaFileTest, OnlyRegularMediaFilesPass) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01"s;
  EXPECT_TRUE(CheckMediaFile(write("IMG_1.jpg", jpeg)));

  // A media name over script bytes fails on content, and the error text gives the reason.
  auto script = CheckMediaFile(write("IMG_2.jpg", "#!/bin/sh\necho hi\n"));
  ASSERT_FALSE(script);
  EXPECT_NE(script.error().Text().find("not a picture or a video"), std::string::npos);

  // Image bytes under a name the desktop would hand to another program.
  EXPECT_FALSE(CheckMediaFile(write("launch.desktop", jpeg)));
  // Zero bytes cannot match any header, so an empty file fails despite its name.
  EXPECT_FALSE(CheckMediaFile(write("empty.jpg", "")));

  // The link points at a file that passes on its own, so its rejection shows links are refused
  // rather than followed.
  fs::create_symlink(dir_ / "IMG_1.jpg", dir_ / "link.jpg");
  EXPECT_FALSE(CheckMediaFile((dir_ / "link.jpg").string()));
  fs::create_directory(dir_ / "folder.jpg");
  EXPECT_FALSE(CheckMediaFile((dir_ / "folder.jpg").string()));
  // ASSERT stops here if the pipe cannot be made, so the next check never runs against a missing
  // path by accident.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.jpg").c_str(), 0600), 0);
  EXPECT_FALSE(CheckMediaFile((dir_ / "pipe.jpg").string()));
  // A path that does not exist yields a failure value rather than an exception.
  EXPECT_FALSE(CheckMediaFile((dir_ / "missing.jpg").string()));
}

}  // namespace
}  // namespace qk::app
