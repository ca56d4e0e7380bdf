#include "shell/windows/process_group.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/windows/edge_command.h"
#include "shell/windows/stderr_copy.h"

namespace qk::shell {
namespace {

// Ends a wait for something that never comes; a slow machine is far inside.
constexpr auto kLimit = std::chrono::minutes(2);

// Edge's stand-in (stand_in_edge.cpp) with a record file and a close event
// of this test's own, which the programs it starts inherit.
class StandInGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    const std::wstring tag = std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++n);
    wchar_t temp[MAX_PATH];
    DWORD len = ::GetTempPathW(MAX_PATH, temp);
    record_ = std::wstring(temp, len) + L"qk-stand-in-" + tag + L".txt";
    close_ = ::CreateEventW(nullptr, TRUE, FALSE, (L"Local\\QkStandInClose-" + tag).c_str());
    ASSERT_NE(close_, nullptr);
    ::SetEnvironmentVariableW(L"QK_STAND_IN_RECORD", record_.c_str());
    ::SetEnvironmentVariableW(L"QK_STAND_IN_CLOSE", (L"Local\\QkStandInClose-" + tag).c_str());
    const std::string program = QK_STAND_IN_EDGE;  // a path of this machine's build folder: ASCII
    program_.assign(program.begin(), program.end());
    for (auto& c : program_) c = c == L'/' ? L'\\' : c;
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"QK_STAND_IN_RECORD", nullptr);
    ::SetEnvironmentVariableW(L"QK_STAND_IN_CLOSE", nullptr);
    if (close_) ::CloseHandle(close_);
    ::DeleteFileW(record_.c_str());
  }

  std::vector<std::string> records() const {
    std::ifstream in{std::filesystem::path(record_)};
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The first record that begins with prefix, once there is one.
  std::optional<std::string> waitFor(const std::string& prefix) const {
    for (auto giveUp = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < giveUp;) {
      for (const auto& line : records()) {
        if (line.starts_with(prefix)) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  Result<void> start(ProcessGroup& group) {
    return group.Start(program_, QuoteArgument(program_) + L" --app=http://127.0.0.1:1/");
  }

  std::wstring record_;
  std::wstring program_;
  HANDLE close_ = nullptr;
};

TEST_F(StandInGroup, TheGroupEndsWithItsLastProgramNotItsFirst) {
  auto group = ProcessGroup::Make();
  ASSERT_TRUE(group) << group.error().Text();
  ASSERT_TRUE(start(*group)) << "cannot start the stand-in";
  // The browser writes this once the launcher, the process started here,
  // has ended: the browser it started is in the group.
  auto browser = waitFor("browser ");
  ASSERT_TRUE(browser) << "no browser after its launcher ended";
  EXPECT_EQ(group->Running(), 1);

  ::SetEvent(close_);
  EXPECT_TRUE(group->Wait());
  EXPECT_EQ(group->Running(), 0);
  // The browser wrote this just before it ended, so the wait outlasted it.
  const std::string pid = browser->substr(8);
  auto lines = records();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "closed " + pid), lines.end());
}

// The stand-in prints its command line, the page's address in it, on its
// standard output and error, as a chatty browser might.
TEST_F(StandInGroup, ItsProgramsGetNoneOfThisProgramsStandardStreams) {
  StderrCopy copy;
  std::fprintf(stderr, "this program's own line\n");
  auto group = ProcessGroup::Make();
  ASSERT_TRUE(group);
  ASSERT_TRUE(start(*group));
  ASSERT_TRUE(waitFor("browser "));  // the launcher has printed and ended
  const std::string printed = copy.Stop();
  EXPECT_NE(printed.find("this program's own line"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("--app="), std::string::npos) << printed;
  ::SetEvent(close_);
  EXPECT_TRUE(group->Wait());
}

TEST_F(StandInGroup, AnInterruptedWaitReturnsAndTheGroupsEndEndsItsPrograms) {
  std::optional<ProcessGroup> group;
  {
    auto made = ProcessGroup::Make();
    ASSERT_TRUE(made) << made.error().Text();
    group.emplace(std::move(*made));
  }
  ASSERT_TRUE(start(*group));
  auto browser = waitFor("browser ");
  ASSERT_TRUE(browser);
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(browser->substr(8)));
  ASSERT_NE(process, nullptr);

  std::thread interrupter([&] { group->Interrupt(); });
  EXPECT_FALSE(group->Wait());
  interrupter.join();
  EXPECT_EQ(group->Running(), 1);

  // The program that started the group is gone: so is its window.
  group.reset();
  EXPECT_EQ(::WaitForSingleObject(process, DWORD(std::chrono::milliseconds(kLimit).count())), WAIT_OBJECT_0);
  ::CloseHandle(process);
  for (const auto& line : records()) EXPECT_FALSE(line.starts_with("closed ")) << line;
}

}  // namespace
}  // namespace qk::shell
