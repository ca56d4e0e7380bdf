// The built user interface, compiled into the program: an index page, one
// script, one style sheet and the fonts, each served from memory by whichever
// shell shows the page.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qk::shell {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/…"
  std::string_view contentType;
  std::span<const unsigned char> bytes;
};

// Every built file, by path. Without a built interface, one placeholder page.
std::span<const EmbeddedFile> UiFiles();
// Whether the real interface is in the table (not the placeholder).
bool UiBuilt();

// The file a request path names: "/" is the index page. Null for no file.
const EmbeddedFile* FindUiFile(std::string_view path);

// The headers a built file goes out with, besides its type: the index page
// is never cached and runs only its own scripts; the other files carry a
// content hash in their names, so they are kept for good.
std::vector<std::pair<std::string_view, std::string_view>> UiFileHeaders(const EmbeddedFile& f);

}  // namespace qk::shell
