#include "shell/assets.h"

namespace qk::shell {

const EmbeddedFile* FindUiFile(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const EmbeddedFile& f : UiFiles()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace qk::shell
