// Free space at a folder, as the calling user may use it.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace qk::platform {

// Bytes available to the calling user on the file system that holds folder
// (quota and reserved blocks left out). Fails with a path error when the
// folder does not exist.
Result<int64_t> FreeSpace(const std::string& folder);

}  // namespace qk::platform
