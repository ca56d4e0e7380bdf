// The laptop's host name, as the system reports it.
#pragma once

#include <string>

#include "base/result.h"

namespace qk::platform {

Result<std::string> HostName();

}  // namespace qk::platform
