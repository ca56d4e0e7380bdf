#include "shell/gtk/gio_open.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace qk::gtk {
namespace {

namespace fs = std::filesystem;

// GIO picks the viewer by the type it sees; only pictures and videos pass.
// In a sandbox, so GIO reaches neither the user's session bus nor their own
// type definitions.
TEST(GioOpen, OnlyPicturesAndVideosByTheirGioType) {
  test::Sandbox sandbox("gio");
  const fs::path dir = sandbox.Root();
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string mp4(
      "\0\0\0\x18"
      "ftypmp42\0\0\0\0mp42isom",
      24);
  struct Case {
    std::string name, bytes;
    bool ok;
  } cases[] = {
      {"photo.png", png, true},
      {"clip.mp4", mp4, true},
      {"notes.txt", "just words\n", false},
      {"run.sh", "#!/bin/sh\necho hi\n", false},
      {"drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>", false},
      {"page.html", "<!doctype html><html><body>hi</body></html>", false},
  };
  for (const auto& c : cases) {
    fs::path p = dir / c.name;
    std::ofstream(p, std::ios::binary) << c.bytes;
    auto checked = CheckGioMediaType(p.string());
    EXPECT_EQ(checked.has_value(), c.ok) << c.name << ": " << (checked ? "" : checked.error().Text());
  }
  EXPECT_FALSE(CheckGioMediaType((dir / "missing.jpg").string()));
}

}  // namespace
}  // namespace qk::gtk
