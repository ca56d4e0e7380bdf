// Test helper: counts the bytes the test process holds through operator new,
// and the highest count since the last reset. phone_test replaces the global
// operator new and delete with counting ones (alloc_meter.cpp).
#pragma once

#include <cstddef>

namespace qk::phone::testing {

// Starts a new peak from what is held now.
void ResetPeak();
// The highest number of bytes held since ResetPeak, above what was held then.
size_t PeakAboveReset();

}  // namespace qk::phone::testing
