#include "shell/assets.h"

namespace qk::shell {

namespace {

// The page may be shown only as itself: no framing, no scripts but its own.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

const EmbeddedFile* FindUiFile(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const EmbeddedFile& f : UiFiles()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::vector<std::pair<std::string_view, std::string_view>> UiFileHeaders(const EmbeddedFile& f) {
  if (f.path == "/index.html") return {{"Cache-Control", "no-cache"}, {"Content-Security-Policy", kPagePolicy}};
  return {{"Cache-Control", "private, max-age=31536000, immutable"}};
}

}  // namespace qk::shell
