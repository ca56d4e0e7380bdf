/*
 * A non-blocking eventfd used to wake a thread waiting in poll.
 */
#include "platform/wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/sys_error.h"

namespace qk::platform {

Result<Wake> Wake::Open() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Fail(LastSysErr("eventfd", ""));
  return Wake(fd);
}

Wake::~Wake() {
  if (handle_ >= 0) ::close(handle_);
}

void Wake::Signal() const {
  // Adds one to the eventfd's counter, so several signals before one read collapse into a single
  // wake-up.
  uint64_t one = 1;
  (void)!::write(handle_, &one, sizeof one);
}

}  // namespace qk::platform
