// A copy of what the program writes to its standard error while this lives.
// A Windows program started from its shortcut has no console: a start-up
// failure it writes there is seen by nobody, so the copy is shown in a
// message box as well. What is written still reaches the standard error the
// program was given, if any.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace qk::shell {

struct StderrCopyOptions {
  // Stop waits this long for the copy to take in what was written last; it
  // never waits for good on a pipe that something else keeps open.
  std::chrono::milliseconds drainLimit = std::chrono::seconds(5);
};

class StderrCopy {
 public:
  // Starts copying; where the C runtime's descriptors cannot be set up the
  // copy stays empty and standard error is left as it was.
  explicit StderrCopy(StderrCopyOptions opts = {});
  ~StderrCopy();
  StderrCopy(const StderrCopy&) = delete;
  StderrCopy& operator=(const StderrCopy&) = delete;

  // Stops copying (standard error is the given one again) and gives what
  // was written, its last kKeep bytes at most. A second call gives the same.
  std::string Stop();

  static constexpr size_t kKeep = 4096;

 private:
  struct Shared;  // with the thread that reads the pipe, which may outlive this
  StderrCopyOptions opts_;
  int saved_ = -1;  // the given standard error, or -1 when there was none
  bool copying_ = false;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qk::shell
