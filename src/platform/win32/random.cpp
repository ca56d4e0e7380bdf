/*
 * Fills a buffer from the system-preferred random generator in chunks of at most 2^30 bytes, so
 * each length fits a ULONG; a failure ends the program rather than return unfilled bytes.
 */
#include "platform/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qk::platform {

void RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 30));
    NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      std::fprintf(stderr, "quaylark: the system's random source failed: status 0x%08lx\n",
                   static_cast<unsigned long>(st));
      std::abort();
    }
    done += chunk;
  }
}

}  // namespace qk::platform
