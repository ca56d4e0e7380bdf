// Reading past the cache gives the file's bytes whole, in sector-sized reads;
// the same tests run on Linux and, cross-built, on Windows.
#include "platform/cold_read.h"

#include <array>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "platform/entries.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/random.h"
#include "platform/sys_error.h"

namespace qk::platform {
namespace {

class ColdReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<uint8_t, 8> id{};
    RandomBytes(id);
    dir_ = JoinPath(::testing::TempDir(), "qk-cold-" + Hex(std::span<const uint8_t>(id)));
    ASSERT_TRUE(MakeDir(dir_, 0700));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(dir_), ec);
  }
  std::string at(std::string_view name) const { return JoinPath(dir_, name); }

  static void put(const std::string& path, std::string_view data) {
    auto f = File::Open(path, File::Mode::kWriteTruncate);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE(f->Write(data));
    ASSERT_TRUE(f->Sync());
  }

  // Every byte through ColdFile, in reads of chunk bytes.
  static std::string readAll(const std::string& path, size_t chunk) {
    auto f = ColdFile::Open(path);
    EXPECT_TRUE(f) << f.error().Text();
    if (!f) return {};
    ColdBuffer buf = MakeColdBuffer(chunk);
    std::string out;
    for (;;) {
      auto n = f->Read(std::span(buf.get(), chunk));
      EXPECT_TRUE(n) << n.error().Text();
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.get()), *n);
      if (*n < chunk) {
        // Only the end gives less than a full buffer, and after it nothing.
        auto after = f->Read(std::span(buf.get(), chunk));
        EXPECT_TRUE(after && *after == 0);
        break;
      }
    }
    return out;
  }

  std::string dir_;
};

TEST_F(ColdReadTest, ReadsEveryByteWhateverTheFilesLength) {
  constexpr size_t kChunk = 64 * kColdAlign;
  // Lengths that end inside a sector, on one, on a chunk, and past one.
  for (size_t len : {size_t{0}, size_t{1}, kColdAlign - 1, kColdAlign, kChunk, kChunk + 5, 3 * kChunk + kColdAlign}) {
    std::string data(len, '\0');
    RandomBytes(std::span(reinterpret_cast<uint8_t*>(data.data()), data.size()));
    put(at("f"), data);
    EXPECT_EQ(readAll(at("f"), kChunk), data) << "length " << len;
  }
}

TEST_F(ColdReadTest, ReadsAByteChangedInPlaceAfterTheFirstRead) {
  std::string data(3 * kColdAlign + 17, 'a');
  put(at("f"), data);
  ASSERT_EQ(readAll(at("f"), kColdAlign), data);
  {
    auto f = File::Open(at("f"), File::Mode::kReadWrite);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->WriteAt("b", 2 * kColdAlign + 3));
    ASSERT_TRUE(f->Sync());
  }
  data[2 * kColdAlign + 3] = 'b';
  EXPECT_EQ(readAll(at("f"), kColdAlign), data);
}

TEST_F(ColdReadTest, AMissingFileIsAnOpenError) {
  auto f = ColdFile::Open(at("gone"));
  ASSERT_FALSE(f);
  EXPECT_TRUE(IsNotExist(f.error()));
}

TEST_F(ColdReadTest, BuffersAreAligned) {
  for (size_t size : {kColdAlign, 256 * kColdAlign}) {
    ColdBuffer b = MakeColdBuffer(size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.get()) % kColdAlign, 0u);
  }
}

}  // namespace
}  // namespace qk::platform
