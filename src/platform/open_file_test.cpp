#include "platform/open_file.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace qk::platform {
namespace {

namespace fs = std::filesystem;

// Waits until the fake launcher has written its file (it runs in the background).
std::string waitForFile(const fs::path& p) {
  for (int i = 0; i < 1000 && !fs::exists(p.string() + ".done"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenWithDefaultApp, GivesTheLauncherOneAbsolutePathWithoutAShell) {
  test::Sandbox sandbox("open");
  const fs::path dir = sandbox.Root();
  fs::path out = dir / "args";
  // The fake launcher records how many arguments it got and the last one. A
  // name full of shell syntax must arrive as one argument, unchanged.
  std::string script = "printf '%s\\n%s\\n' \"$#\" \"$1\" > '" + out.string() + "'; touch '" + out.string() + ".done'";
  OpenFileOptions opts{.launcher = {"/bin/sh", "-c", script, "launcher"}};

  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  std::string name = "-x $(touch pwned); `id` 'q\".jpg";
  auto r = OpenWithDefaultApp(name, opts);
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(waitForFile(out), "1\n" + (dir / name).string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(OpenWithDefaultApp, FailsWhenTheLauncherIsMissingOrThePathIsBad) {
  EXPECT_FALSE(OpenWithDefaultApp("/tmp/x.jpg", {.launcher = {"/nonexistent/qk-launcher"}}));
  EXPECT_FALSE(OpenWithDefaultApp("", {.launcher = {"true"}}));
  EXPECT_FALSE(OpenWithDefaultApp(std::string("/tmp/a\0b", 8), {.launcher = {"true"}}));
}

}  // namespace
}  // namespace qk::platform
