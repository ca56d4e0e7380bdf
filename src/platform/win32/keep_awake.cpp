#include "platform/keep_awake.h"

#include <windows.h>

namespace qk::platform {
namespace {

// The holds of this thread: only the first sets the state and only the last
// clears it.
thread_local int threadHolds = 0;

}  // namespace

KeepAwake::KeepAwake() {
  if (threadHolds++ == 0) ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}

KeepAwake::~KeepAwake() {
  if (--threadHolds == 0) ::SetThreadExecutionState(ES_CONTINUOUS);
}

}  // namespace qk::platform
