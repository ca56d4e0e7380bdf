// Moving a file: without ever replacing what is at the target, or replacing it
// in one step.
#pragma once

#include <string>

#include "base/result.h"

namespace qk::platform {

// Moves from to to; fails when to exists with a "rename" path error on to whose
// cause is the system's "file exists" error (IsExist holds for it). On Windows
// both paths take their long form (LongPath) and go to MoveFileW.
Result<void> RenameNoReplace(const std::string& from, const std::string& to);

// Moves from to to, replacing a file at to in one step (MoveFileExW on
// Windows). Fails with a "rename" path error on from.
Result<void> RenameReplacing(const std::string& from, const std::string& to);

}  // namespace qk::platform
