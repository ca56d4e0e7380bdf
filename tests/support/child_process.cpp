/*
 * Runs a program as a child process with pipes on its three standard streams, and collects what it
 * says. A background thread reads standard error into errText_ for the child's whole life, while
 * standard output is read on demand by Line, Wait and end. Wait or Stop reap the child, and the
 * destructor kills and reaps one still running. Either way end() then drains what is left, stops
 * the reader thread and checks standard error for a sanitizer's report. Only errText_ and exited_
 * are shared between the two threads, under mu_.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace qk::test {

namespace {

using namespace std::chrono_literals;

// How long a pipe may stay silent, once the child has ended, before what is
// left in it is taken as all there is (a grandchild may still hold it open).
constexpr int kQuietMs = 200;

// Gives the name with its '=', so "A=1" and "A=" both match "A=x"; an entry with no '=' gives an
// empty string.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=') + 1); }

// Example: with changes {"A=1", "B="}, the inherited A=0 and B=x are both dropped and only A=1 is
// appended, so B ends up removed.
std::vector<std::string> mergedEnv(const std::vector<std::string>& changes) {
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& c : changes) replaced |= nameOf(kv) == nameOf(c);
    if (!replaced) all.push_back(kv);
  }
  for (const auto& c : changes) {
    if (!c.ends_with('=')) all.push_back(c);
  }
  return all;
}

// The pointers point into strings, so that vector must outlive them and must not grow meanwhile;
// the trailing nullptr ends argv or envp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// A plain substring search; "runtime error:" is the mark that UndefinedBehaviorSanitizer prints.
bool HasSanitizerReport(std::string_view text) {
  constexpr std::string_view kMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                         "ERROR: ThreadSanitizer", "runtime error:"};
  for (auto mark : kMarks) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

ChildProcess::ChildProcess(std::string binary, std::vector<std::string> args, std::vector<std::string> env)
    : binary_(binary) {
  int in[2], out[2], err[2];
  // With O_CLOEXEC the parent's pipe ends close at exec, while the dup2 copies on 0, 1 and 2 stay
  // open in the child. If the pipes fail, every descriptor stays -1 and no reader thread is
  // started.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make pipes for " << binary << ": " << std::strerror(errno);
    return;
  }
  // The binary itself becomes argv[0].
  args.insert(args.begin(), binary);
  auto argv = pointers(args);
  auto all = mergedEnv(env);
  auto envp = pointers(all);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()); rc != 0) {
    pid_ = -1;
    // A failed spawn leaves pid_ at -1 and puts the reason where standard error would go, so Wait
    // and Stop report it.
    errText_ = "cannot start " + binary + ": " + std::strerror(rc);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // Read all along, so a child that writes much to standard error never
  // blocks on a full pipe.
  errReader_ = std::thread([this] { readErr(); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Exit e;
    end(e);
  }
  // This is reached only when end() never ran, since end() joins the thread itself; exited_ lets
  // the reader stop at its next quiet poll.
  if (errReader_.joinable()) {
    {
      std::lock_guard lock(mu_);
      exited_ = true;
    }
    errReader_.join();
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ChildProcess::readErr() {
  char buf[4096];
  for (;;) {
    pollfd p{err_, POLLIN, 0};
    // On a quiet spell, or on a poll error, the loop checks exited_, so a grandchild that still
    // holds the pipe cannot keep this thread alive once end() has run.
    int ready = ::poll(&p, 1, kQuietMs);
    if (ready > 0) {
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      errText_.append(buf, size_t(n));
      continue;
    }
    std::lock_guard lock(mu_);
    if (exited_) return;
  }
}

std::string ChildProcess::Line(std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  size_t nl;
  // Bytes after the last newline stay in outBuffer_ and end up in Exit::out. Each poll lasts at
  // most 500 ms, so the deadline is checked again after every wait.
  while ((nl = outBuffer_.find('\n')) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, int(std::min<long>(left.count(), 500))) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      outEnded_ = true;
      return "";
    }
    outBuffer_.append(buf, size_t(n));
  }
  std::string line = outBuffer_.substr(0, nl);
  outBuffer_.erase(0, nl + 1);
  return line;
}

bool ChildProcess::Write(std::string_view text) {
  // A short write counts as a failure.
  return in_ >= 0 && ::write(in_, text.data(), text.size()) == ssize_t(text.size());
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

ChildProcess::Exit ChildProcess::Wait(std::chrono::milliseconds limit) {
  Exit e;
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  if (pid_ > 0) {
    int status = 0;
    // On timeout the child is left running and pid_ is kept, so a later Stop or the destructor
    // still reaches it; the status stays -1.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > giveUp) {
        std::lock_guard lock(mu_);
        e.err = errText_;
        return e;
      }
      // What it writes to standard output meanwhile is taken, so a child
      // that writes much there does not block on a full pipe.
      if (!takeOut(20ms)) std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    // Example: exit 3 gives 3, and death by SIGTERM (15) gives 143.
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  end(e);
  return e;
}

bool ChildProcess::takeOut(std::chrono::milliseconds limit) {
  if (out_ < 0 || outEnded_) return false;
  pollfd p{out_, POLLIN, 0};
  // A poll timeout still counts as having waited, so Wait does not sleep on top of it.
  if (::poll(&p, 1, int(limit.count())) <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) {
    outEnded_ = true;
    return false;
  }
  outBuffer_.append(buf, size_t(n));
  return true;
}

ChildProcess::Exit ChildProcess::Stop(std::chrono::milliseconds limit) {
  Signal(SIGTERM);
  return Wait(limit);
}

// Once the child is gone (or killed): what is left of its output, all of its
// standard error, and the check of that for a sanitizer's report.
void ChildProcess::end(Exit& e) {
  // A second call only gives standard error again; out stays empty and the code is whatever the
  // caller set.
  if (ended_) {
    e.err = errText_;
    return;
  }
  ended_ = true;
  if (pid_ > 0) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // A moved-from string is in an unspecified state, hence the clear.
  e.out = std::move(outBuffer_);
  outBuffer_.clear();
  char buf[4096];
  // Drains until the pipe is quiet for kQuietMs or reaches end of file.
  for (pollfd p{out_, POLLIN, 0}; out_ >= 0 && ::poll(&p, 1, kQuietMs) > 0;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    e.out.append(buf, size_t(n));
  }
  {
    std::lock_guard lock(mu_);
    exited_ = true;
  }
  if (errReader_.joinable()) errReader_.join();
  // Read without the lock, since the reader thread has been joined.
  e.err = errText_;
  if (HasSanitizerReport(e.err)) {
    ADD_FAILURE() << binary_ << ": its standard error holds a sanitizer report:\n" << e.err;
  } else if (::testing::Test::HasFailure() && !e.err.empty()) {
    // What the child said may be why the test failed.
    std::fprintf(stderr, "%s, standard error:\n%s\n", binary_.c_str(), e.err.c_str());
  }
}

}  // namespace qk::test
