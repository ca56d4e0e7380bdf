/*
 * Turns what a phone sends into names for the destination: SafeName cleans a name rune by rune,
 * splits it with SplitExt, falls back to asset id, "-" and rid plus an extension from ExtensionFor
 * when nothing is left, guards with Reserved and cuts the base rune by rune to 200 bytes. PartName
 * and PartialDirName use 32 hex digits of a SHA-256 where the input cannot stand as it is.
 */
#include "transfer/names.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "platform/mime_types.h"

namespace qk::transfer {
namespace {

constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxExtBytes = 16;

// The start of the last rune of s (s not empty).
size_t lastRuneStart(std::string_view s) {
  // Steps back over at most three continuation bytes. For "aa" then the 3-byte euro sign, i goes
  // 4, 3, 2 and 2 is returned; a tail that does not decode to its full width gives size - 1
  // instead.
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
  // Only accept the lead byte if it decodes to exactly the tail.
  if (DecodeRune(s.substr(i)).width != s.size() - i) return s.size() - 1;
  return i;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::pair<std::string, std::string> SplitExt(std::string_view name) {
  // Only the last dot counts: reaching a separator, a leading dot (".hidden") or a tail over 16
  // bytes with its dot means no extension.
  for (size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == '/' || c == '\\') break;
    if (c != '.') continue;
    if (i == 0 || name.size() - i > kMaxExtBytes) break;
    return {std::string(name.substr(0, i)), std::string(name.substr(i))};
  }
  return {std::string(name), ""};
}

std::string ExtensionFor(std::string_view mimeType, std::string_view ext) {
  if (!ext.empty()) return std::string(ext);
  std::string lower = asciiLower(mimeType);
  if (lower == "image/heic") return ".heic";
  if (lower == "image/jpeg") return ".jpg";
  if (lower == "video/quicktime") return ".mov";
  if (lower == "video/mp4") return ".mp4";
  // Other types use the platform's list; taking its smallest entry makes the choice independent of
  // the list's order.
  auto exts = platform::ExtensionsForType(mimeType);
  if (exts.empty()) return "";
  return *std::min_element(exts.begin(), exts.end());
}

bool Reserved(std::string_view base) {
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // Trailing spaces go, then everything from the first dot, so "LPT9 " and "con.tar" both match.
  std::string upper(base.substr(0, base.find('.')));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

std::string SafeName(std::string_view name, std::string_view assetId, std::string_view rid, std::string_view mimeType) {
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string cleaned;
  for (std::string_view rest = name; !rest.empty();) {
    Rune r = DecodeRune(rest);
    std::string_view bytes = rest.substr(0, r.width);
    rest.remove_prefix(r.width);
    // Control characters, DEL and the replacement character are dropped; characters Windows
    // refuses become '_'.
    if (r.value < 0x20 || r.value == 0x7F || r.value == kReplacementChar) continue;
    if (std::u32string_view(U"<>:\"|?*").find(r.value) != std::u32string_view::npos) {
      cleaned += '_';
    } else {
      cleaned.append(bytes);
    }
  }
  cleaned = std::string(TrimSpace(cleaned));
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) cleaned.pop_back();
  auto [base, ext] = SplitExt(cleaned);
  // SplitExt gives an extension only after a non-empty base, so ext is empty here and the MIME
  // type decides: "..." with video/quicktime gives "A1-r0.mov".
  if (base.empty()) {
    base = fmt::format("{}-{}", assetId, rid);
    ext = ExtensionFor(mimeType, ext);
  }
  if (Reserved(base)) base.insert(0, "_");
  while (!base.empty() && base.size() + ext.size() > kMaxNameBytes) base.resize(lastRuneStart(base));
  return base + ext;
}

std::string Numbered(std::string_view name, int n) {
  if (n < 2) return std::string(name);
  auto [base, ext] = SplitExt(name);
  return fmt::format("{} ({}){}", base, n, ext);
}

std::string PartName(std::string_view assetId, std::string_view rid) {
  auto sum = Sha256Of(assetId);
  return fmt::format("{}-{}.part", Hex(std::span<const uint8_t>(sum.data(), 16)), rid);
}

std::string MonthDir(const Time& t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04d}/{:02d}", c.year, c.month);
}

std::string PartialDirName(std::string_view deviceId) {
  bool plain =
      !deviceId.empty() && deviceId.size() <= 128 && deviceId != "." && deviceId != ".." &&
      std::all_of(deviceId.begin(), deviceId.end(),
                  [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '~' || c == '-';
                  }) &&
      !Reserved(deviceId);
  if (plain) return std::string(deviceId);
  auto sum = Sha256Of(deviceId);
  return "id-" + Hex(std::span<const uint8_t>(sum.data(), 16));
}

}  // namespace qk::transfer
