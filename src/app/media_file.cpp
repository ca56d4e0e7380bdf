/*
 * Judges one copied file: CheckMediaFile opens the path without following a final link, requires a
 * regular file, reads at most 16 bytes, then requires both LooksLikeMedia on those bytes and
 * HasMediaName on the path. Each failure names the path and what is wrong.
 */
#include "app/media_file.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/file.h"

namespace qk::app {

namespace {

// True only when head holds the whole magic at offset, so a short read fails instead of comparing
// past its end.
bool at(std::span<const uint8_t> head, size_t offset, std::string_view magic) {
  return head.size() >= offset + magic.size() && std::memcmp(head.data() + offset, magic.data(), magic.size()) == 0;
}

// Matched without the dot and after lowercasing, so "IMG.JPG" gives "jpg".
constexpr std::string_view kMediaExtensions[] = {
    // pictures
    "jpg", "jpeg", "jpe", "png", "gif", "webp", "heic", "heif", "hif", "avif", "tif", "tiff", "dng", "bmp",
    // videos
    "mp4", "m4v", "mov", "qt", "3gp", "3g2", "avi", "mkv", "webm"};

}  // namespace

// Every check ends within 12 bytes (a RIFF form at offset 8 plus 4), so the 16 read bytes suffice;
// BMP also needs 14 bytes present.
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

// The name is what follows the last '/'; a dot at its start, as in ".jpg", is no extension, and
// only the last extension counts: "a.txt.png" gives "png".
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
  // No following a link at the end, and no waiting on a fifo.
  platform::File file = QK_TRY(platform::File::Open(path, platform::File::Mode::kReadNoFollow));
  platform::FileInfo info = QK_TRY(file.Info());
  if (info.kind != platform::FileKind::kRegular) return Fail(Errorf("{} is not a regular file", path));
  std::array<uint8_t, 16> head{};
  // Only the n bytes read are passed on, so an empty file fails as not media.
  size_t n = QK_TRY(file.Read(head));
  (void)file.Close();
  if (!LooksLikeMedia(std::span<const uint8_t>(head.data(), n))) {
    return Fail(Errorf("{} is not a picture or a video by its content; it is not opened", path));
  }
  if (!HasMediaName(path)) return Fail(Errorf("{} has no picture or video name; it is not opened", path));
  return {};
}

}  // namespace qk::app
