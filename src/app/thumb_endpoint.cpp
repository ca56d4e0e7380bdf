/*
 * Serves thumbnail requests. ThumbAnswer percent-decodes the whole path, strips "/thumb/", and
 * splits the rest at '/' into exactly a device and an asset. It reads px from the query with pxOf
 * and hands all three to the source. Every check that fails, and any failure or null stream from
 * the source, turns into the same NotFoundAnswer. PercentDecode serves both the path and the
 * query; only in query mode does '+' become a space.
 */
#include "app/thumb_endpoint.h"

#include <charconv>
#include <optional>
#include <vector>

namespace qk::app {

namespace {

// The trailing slash makes "/thumbs/..." and a bare "/thumb" miss the prefix.
constexpr std::string_view kPrefix = "/thumb/";

// Gives a hex digit's value in either letter case, e.g. 'B' gives 11, and -1 for any other
// character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty pieces and always returns at least one: "a//b" gives "a", "", "b" and "" gives one
// empty piece. That is how "/thumb//A" reaches the source with an empty device.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The value of px: the first "px" parameter read as a decimal integer, else
// the default. Any integer that reads goes on unchanged.
int64_t pxOf(std::string_view query) {
  // Only the first pair whose decoded key is "px" decides; later "px" pairs, and keys with a
  // broken escape, are passed over.
  for (const std::string& pair : split(query, '&')) {
    size_t eq = pair.find('=');
    auto key = PercentDecode(std::string_view(pair).substr(0, eq), true);
    if (!key || *key != "px") continue;
    if (eq == std::string::npos) return kDefaultThumbPx;
    auto value = PercentDecode(std::string_view(pair).substr(eq + 1), true);
    if (!value || value->empty()) return kDefaultThumbPx;
    // A raw '+' has already become a space here, so "px=+5" reads as " 5" and falls to the
    // default; only an encoded "%2B5" reaches the sign check below.
    std::string_view v = *value;
    if (v.front() == '+') v.remove_prefix(1);  // "+5" reads as 5
    int64_t px = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), px);
    // A trailing non-digit ("12x"), a value beyond the int64_t range, or a sign with no digits all
    // give the default; a leading '-' parses, so "-5" returns -5.
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return kDefaultThumbPx;
    return px;
  }
  return kDefaultThumbPx;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool query) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two characters after '%': for "a%4" (size 3, '%' at 1) the test 1 + 2 >= 3
      // holds, so the escape is broken.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two hex digits make one byte, e.g. "%2F" gives 2 * 16 + 15 = 47, a '/'; nothing decoded is
      // filtered.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (query && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

HttpAnswer NotFoundAnswer() {
  HttpAnswer a;
  a.status = 404;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  a.body = "404 page not found\n";
  return a;
}

HttpAnswer ThumbAnswer(const Context& ctx, std::string_view path, std::string_view query, const ThumbSource* source) {
  auto decoded = PercentDecode(path);
  // !*source catches an empty std::function, which would throw std::bad_function_call if called.
  if (!decoded || !source || !*source) return NotFoundAnswer();
  std::string_view rest = *decoded;
  if (!rest.starts_with(kPrefix)) return NotFoundAnswer();
  rest.remove_prefix(kPrefix.size());
  // Decoding comes first, so an encoded slash inside an identifier splits it.
  std::vector<std::string> parts = split(rest, '/');
  // "/thumb/D" gives one piece and "/thumb/D/A/B" gives three; both are refused.
  if (parts.size() != 2) return NotFoundAnswer();

  auto stream = (*source)(ctx, parts[0], parts[1], pxOf(query));
  // A failed Result and a null stream both answer the plain 404, so the cause never reaches the
  // client.
  if (!stream || !*stream) return NotFoundAnswer();
  HttpAnswer a;
  a.status = 200;
  a.headers = {{"Content-Type", "image/jpeg"}, {"Cache-Control", "private, max-age=3600"}};
  a.stream = std::move(*stream);
  return a;
}

}  // namespace qk::app
