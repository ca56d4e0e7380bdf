// A program a test runs as a child process: its arguments, this process's
// environment with some variables replaced or removed, and pipes on its
// standard streams. Everything it writes to standard error is kept, and a
// sanitizer's report there fails the running test: a fault in the child is
// not missed because the child's own exit status looked fine. When the
// running test has failed by the time the child ends, its standard error is
// printed, as it may tell why.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qk::test {

// True when text holds a report of AddressSanitizer, LeakSanitizer,
// ThreadSanitizer or UndefinedBehaviorSanitizer.
bool HasSanitizerReport(std::string_view text);

class ChildProcess {
 public:
  // env entries "NAME=value" replace NAME; "NAME=" removes it.
  ChildProcess(std::string binary, std::vector<std::string> args, std::vector<std::string> env = {});
  // A child still running is killed; its standard error is checked all the same.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line on standard output, without its end; empty when the output
  // ended or no line came within limit.
  std::string Line(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Writes to the child's standard input; false when that failed.
  bool Write(std::string_view text);
  void Signal(int sig);

  struct Exit {
    int code = -1;    // the exit status, 128 + the signal when killed; -1 when it did not end in time
    std::string out;  // standard output not taken by Line
    std::string err;  // all of standard error
  };
  // Waits up to limit for the child to end by itself.
  Exit Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGTERM, then Wait. Once the child has ended, Wait and Stop give its
  // standard error again, with no status.
  Exit Stop(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  void readErr();
  // Reads what standard output holds, waiting up to limit for some; false
  // when it did not wait (the output has ended).
  bool takeOut(std::chrono::milliseconds limit);
  void end(Exit& e);

  const std::string binary_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuffer_;
  bool outEnded_ = false;
  std::mutex mu_;
  std::string errText_;  // guarded by mu_
  bool exited_ = false;  // guarded by mu_
  bool ended_ = false;   // its output was collected and checked
  std::thread errReader_;
};

}  // namespace qk::test
