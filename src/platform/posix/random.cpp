/*
 * Fills a buffer from getrandom. It loops because a call can return fewer bytes than asked,
 * retries on EINTR and aborts on any other failure.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qk::platform {

void RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "quaylark: the system's random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // A short result advances done, and the next call asks only for the rest.
    done += static_cast<size_t>(n);
  }
}

}  // namespace qk::platform
