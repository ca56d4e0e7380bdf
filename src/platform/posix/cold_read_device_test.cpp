// A copy whose bytes change on the device underneath the file system while its
// pages are still in the cache: a plain read gives what the cache remembers, a
// cold read what the disk now holds. A small ext4 on a loop device stands for
// the drive, and its backing file is changed directly.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "platform/cold_read.h"
#include "platform/file.h"
#include "platform/random.h"

namespace qk::platform {
namespace {

namespace fs = std::filesystem;

std::string readPlain(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string readCold(const fs::path& p) {
  auto f = ColdFile::Open(p.string());
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) return {};
  constexpr size_t kChunk = 16 * kColdAlign;
  ColdBuffer buf = MakeColdBuffer(kChunk);
  std::string out;
  for (;;) {
    auto n = f->Read(std::span(buf.get(), kChunk));
    EXPECT_TRUE(n) << n.error().Text();
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.get()), *n);
  }
  return out;
}

class ColdReadDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
    std::array<uint8_t, 8> id{};
    RandomBytes(id);
    dir_ = fs::path(::testing::TempDir()) / ("qk-cold-dev-" + Hex(std::span<const uint8_t>(id)));
    fs::create_directories(dir_ / "mnt");
    image_ = dir_ / "disk.img";
    fs::resize_file((std::ofstream(image_), image_), 16 << 20);
    const std::string mkfs = "mkfs.ext4 -q -F '" + image_.string() + "' >/dev/null 2>&1";
    if (std::system(mkfs.c_str()) != 0) GTEST_SKIP() << "no mkfs.ext4 here";
    const std::string mount = "mount -o loop '" + image_.string() + "' '" + (dir_ / "mnt").string() + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a loop device here";
    mounted_ = true;
  }
  void TearDown() override {
    // A loop device set up by mount goes with the unmount.
    if (mounted_) ::umount((dir_ / "mnt").c_str());
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  fs::path dir_, image_;
  bool mounted_ = false;
};

TEST_F(ColdReadDeviceTest, ReadsWhatTheDiskHoldsNotWhatTheCacheRemembers) {
  std::string data(2 * kColdAlign, '\0');
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(data.data()), data.size()));
  const fs::path copy = dir_ / "mnt" / "copy.jpg";
  {
    auto f = File::Open(copy.string(), File::Mode::kWriteTruncate);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE(f->Write(data));
    ASSERT_TRUE(f->Sync());
  }
  ASSERT_EQ(readPlain(copy), data);  // its pages are in the cache now

  // The same bytes on the device: found in the image by their first 64.
  const std::string disk = readPlain(image_);
  const size_t at = disk.find(std::string_view(data).substr(0, 64));
  ASSERT_NE(at, std::string::npos) << "the copy's bytes are not in the image";
  const size_t flip = at + kColdAlign + 7;
  const char changed = static_cast<char>(~data[kColdAlign + 7]);
  {
    int fd = ::open(image_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &changed, 1, static_cast<off_t>(flip)), 1);
    ::close(fd);
  }

  // The cache still answers a plain read with the bytes as written...
  if (readPlain(copy) != data) GTEST_SKIP() << "the cache let go of the file by itself: nothing to show";
  // ...while the cold read gives the disk's.
  std::string want = data;
  want[kColdAlign + 7] = changed;
  const std::string cold = readCold(copy);
  ASSERT_EQ(cold.size(), want.size());
  EXPECT_TRUE(cold == want) << "the cold read gave the cache's bytes";
}

}  // namespace
}  // namespace qk::platform
