// Times in the laptop's own time zone.
#pragma once

#include "base/rfc3339.h"

namespace qk::platform {

// Now, with the local zone's offset at this instant.
Time LocalNow();
// The instant t, with the local zone's offset at that instant.
Time LocalTimeOf(SysTime t);

}  // namespace qk::platform
