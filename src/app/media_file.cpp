#include "app/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/sys_error.h"

namespace qk::app {

namespace {

bool at(std::span<const uint8_t> head, size_t offset, std::string_view magic) {
  return head.size() >= offset + magic.size() && std::memcmp(head.data() + offset, magic.data(), magic.size()) == 0;
}

constexpr std::string_view kMediaExtensions[] = {
    // pictures
    "jpg", "jpeg", "jpe", "png", "gif", "webp", "heic", "heif", "hif", "avif", "tif", "tiff", "dng", "bmp",
    // videos
    "mp4", "m4v", "mov", "qt", "3gp", "3g2", "avi", "mkv", "webm"};

}  // namespace

bool LooksLikeMedia(std::span<const uint8_t> head) {
  using namespace std::string_view_literals;
  return at(head, 0, "\xFF\xD8\xFF"sv)                          // JPEG
         || at(head, 0, "\x89PNG\r\n\x1A\n"sv)                  // PNG
         || at(head, 0, "GIF87a"sv) || at(head, 0, "GIF89a"sv)  // GIF
         || (at(head, 0, "RIFF"sv) && (at(head, 8, "WEBP"sv) || at(head, 8, "AVI "sv))) || at(head, 0, "II*\0"sv) ||
         at(head, 0, "MM\0*"sv)                         // TIFF, DNG
         || (at(head, 0, "BM"sv) && head.size() >= 14)  // BMP
         || at(head, 0, "\x1A\x45\xDF\xA3"sv)           // Matroska, WebM
         // ISO media files (HEIC, AVIF, MP4, MOV, 3GP) begin with a box;
         // old QuickTime files may begin with their movie or data box.
         || at(head, 4, "ftyp"sv) || at(head, 4, "moov"sv) || at(head, 4, "mdat"sv) || at(head, 4, "wide"sv);
}

bool HasMediaName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(std::begin(kMediaExtensions), std::end(kMediaExtensions), ext) != std::end(kMediaExtensions);
}

Result<void> CheckMediaFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(platform::SysErr("open", path, EINVAL));
  // No following a link at the end, and no waiting on a fifo.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(platform::LastSysErr("open", path));
  struct stat st {};
  std::array<uint8_t, 16> head{};
  ssize_t n = -1;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISREG(st.st_mode)) {
    do n = ::read(fd, head.data(), head.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) err = errno;
  }
  ::close(fd);
  if (err != 0) return Fail(platform::SysErr("read", path, err));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file", path));
  if (!LooksLikeMedia(std::span<const uint8_t>(head.data(), static_cast<size_t>(n)))) {
    return Fail(Errorf("{} is not a picture or a video by its content; it is not opened", path));
  }
  if (!HasMediaName(path)) return Fail(Errorf("{} has no picture or video name; it is not opened", path));
  return {};
}

}  // namespace qk::app
