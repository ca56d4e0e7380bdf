// Moving a file without ever replacing what is at the target.
#pragma once

#include <string>

#include "base/result.h"

namespace qk::platform {

// Moves from to to; fails when to exists with a "rename" path error on to whose
// cause is the system's "file exists" error (IsExist holds for it). On Windows
// both paths take their long form (LongPath) and go to MoveFileW.
Result<void> RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace qk::platform
