/*
 * Returns the host name, keeping a spare zero byte past what gethostname may fill so the result is
 * always terminated.
 */
#include "platform/host.h"

#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "platform/sys_error.h"

namespace qk::platform {

Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(LastSysErr("gethostname", ""));
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

}  // namespace qk::platform
