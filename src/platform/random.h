// The system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qk::platform {

// Fills out with random bytes. A failure of the random source is a fault the
// program cannot go on from: it stops.
void RandomBytes(std::span<uint8_t> out);

}  // namespace qk::platform
