// Programs started and waited for as one: a job object holds each program
// started here and every program those start in turn, and says when the last
// of them has ended. A browser hands its window from process to process (a
// launcher that starts the browser and leaves, a relaunch after an update),
// so the window's end is the end of the whole group, not of the first
// process.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

#include "base/result.h"

namespace qk::shell {

struct ProcessGroupOptions {
  // The system may drop a job's messages; the group's count of processes is
  // looked at this often as well, so a lost message delays the end only.
  std::chrono::milliseconds recount = std::chrono::seconds(2);
};

class ProcessGroup {
 public:
  // Programs left in the group are ended when the group goes (the program
  // that started them ended, or crashed): a window of a program that is gone
  // would show a page nobody serves.
  static Result<ProcessGroup> Make(ProcessGroupOptions opts = {});

  ProcessGroup(ProcessGroup&& other) noexcept;
  ProcessGroup& operator=(ProcessGroup&& other) noexcept;
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  ~ProcessGroup();

  // Starts program with its whole command line in the group, handing it none
  // of this program's handles (standard output and error included).
  Result<void> Start(const std::wstring& program, const std::wstring& commandLine);

  // Returns once no program of the group runs, or Interrupt was called:
  // true for the former. Only one thread may wait.
  bool Wait();
  // Makes a Wait return (now, or at once when it comes later). Any thread.
  void Interrupt();

  // How many programs of the group run now.
  int Running() const;
  // Whether process belongs to the group.
  bool Holds(HANDLE process) const;

 private:
  ProcessGroup(HANDLE job, HANDLE port, ProcessGroupOptions opts) : job_(job), port_(port), opts_(opts) {}
  void close();

  HANDLE job_ = nullptr;
  HANDLE port_ = nullptr;
  ProcessGroupOptions opts_;
};

}  // namespace qk::shell
