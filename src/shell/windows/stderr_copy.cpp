#include "shell/windows/stderr_copy.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace qk::shell {

struct StderrCopy::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  bool ended = false;  // the pipe has ended and all of it was read
};

namespace {

void notInherited(int fd) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

StderrCopy::StderrCopy(StderrCopyOptions opts) : opts_(opts), shared_(std::make_shared<Shared>()) {
  int ends[2];
  if (::_pipe(ends, 4096, _O_BINARY | _O_NOINHERIT) != 0) return;
  std::fflush(stderr);
  saved_ = ::_dup(2);  // -1 for a program given no standard error
  if (::_dup2(ends[1], 2) != 0) {
    ::_close(ends[0]);
    ::_close(ends[1]);
    if (saved_ >= 0) ::_close(saved_);
    saved_ = -1;
    return;
  }
  ::_close(ends[1]);
  // Descriptor 2 is now the pipe's only writing end, and stays the only one:
  // a process started meanwhile (the one the system starts for the
  // program's first window, say) must not inherit it, or the pipe would
  // never end.
  notInherited(2);
  if (saved_ >= 0) notInherited(saved_);
  copying_ = true;
  const int out = saved_ >= 0 ? ::_dup(saved_) : -1;  // the reader's own, for Stop closes saved_
  if (out >= 0) notInherited(out);
  std::thread([shared = shared_, in = ends[0], out] {
    char buf[512];
    int n;
    while ((n = ::_read(in, buf, sizeof buf)) > 0) {
      if (out >= 0) (void)!::_write(out, buf, static_cast<unsigned>(n));
      std::lock_guard lock(shared->mu);
      shared->text.append(buf, static_cast<size_t>(n));
      if (shared->text.size() > kKeep) shared->text.erase(0, shared->text.size() - kKeep);
    }
    ::_close(in);
    if (out >= 0) ::_close(out);
    std::lock_guard lock(shared->mu);
    shared->ended = true;
    shared->cv.notify_all();
  }).detach();
}

StderrCopy::~StderrCopy() { Stop(); }

std::string StderrCopy::Stop() {
  if (copying_) {
    copying_ = false;
    std::fflush(stderr);
    // Closing the pipe's writing end ends the reader once it has read all.
    if (saved_ >= 0) {
      ::_dup2(saved_, 2);
      ::_close(saved_);
      saved_ = -1;
    } else {
      ::_close(2);
    }
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait_for(lock, opts_.drainLimit, [&] { return shared_->ended; });
  }
  std::lock_guard lock(shared_->mu);
  return shared_->text;
}

}  // namespace qk::shell
