/*
 * Checks the sanitizer-report detection, and that ChildProcess passes on a changed environment,
 * returns output, error and status, and keeps a child that writes much from blocking.
 */
#include "support/child_process.h"

#include <cstdlib>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace qk::test {
namespace {

TEST(HasSanitizerReport, KnowsEachSanitizersReport) {
  const std::pair<const char*, bool> cases[] = {
      {"==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010", true},
      {"==12==ERROR: LeakSanitizer: detected memory leaks", true},
      {"WARNING: ThreadSanitizer: data race (pid=7)", true},
      {"src/store/store.cpp:31:7: runtime error: signed integer overflow", true},
      {"Error: the settings folder is in use by another Quaylark\n", false},
      {"", false},
  };
  // Each text is also printed when its case fails.
  for (const auto& [text, want] : cases) EXPECT_EQ(HasSanitizerReport(text), want) << text;
}

TEST(ChildProcess, ASanitizerReportFailsTheTestWhetherTheChildEndsOrIsKilled) {
  // EXPECT_NONFATAL_FAILURE from gtest-spi expects exactly one non-fatal failure that mentions
  // "sanitizer report". The first child exits 0 through Wait; the second sleeps, so it is the
  // destructor that kills it and reports.
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess child("/bin/sh", {"-c", "echo '==9==ERROR: AddressSanitizer: heap-buffer-overflow' >&2"});
        EXPECT_EQ(child.Wait().code, 0);
      },
      "sanitizer report");
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess child("/bin/sh",
                           {"-c", "echo 'WARNING: ThreadSanitizer: data race' >&2; echo up; exec sleep 600"});
        EXPECT_EQ(child.Line(), "up");
      },
      "sanitizer report");
}

TEST(ChildProcess, GivesItsOutputItsErrorAndItsStatusWithTheEnvironmentChanged) {
  ::setenv("QK_CHILD_GONE", "here", 1);
  ChildProcess child("/bin/sh",
                     {"-c", "echo \"$QK_CHILD_SET ${QK_CHILD_GONE-unset}\"; echo second; echo oops >&2; exit 3"},
                     {"QK_CHILD_SET=set", "QK_CHILD_GONE="});
  ::unsetenv("QK_CHILD_GONE");
  EXPECT_EQ(child.Line(), "set unset");
  // What Line did not take, "second\n", comes back in Exit::out.
  auto e = child.Wait();
  EXPECT_EQ(e.code, 3);
  EXPECT_EQ(e.out, "second\n");
  EXPECT_EQ(e.err, "oops\n");
}

TEST(ChildProcess, WaitTakesTheOutputOfAChildThatWritesMuch) {
  // Far more than a pipe holds: the child ends only if it is read meanwhile.
  ChildProcess child("/bin/sh", {"-c", "head -c 4000000 /dev/zero"});
  // Wait's takeOut drains the pipe while polling waitpid; without it the child would never end.
  auto e = child.Wait();
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.out.size(), 4000000u);
}

}  // namespace
}  // namespace qk::test
