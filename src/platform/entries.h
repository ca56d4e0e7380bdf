// Making and removing names in folders (moving them: rename.h).
#pragma once

#include <string>

#include "base/result.h"

namespace qk::platform {

// Makes the one folder path (its parent must exist) with the POSIX mode perm.
// Fails with a "mkdir" path error, for which IsExist holds when something,
// folder or not, already has the name.
Result<void> MakeDir(const std::string& path, int perm);

// Removes the file at path (not a folder). Fails with a "remove" path error.
Result<void> RemoveFile(const std::string& path);

}  // namespace qk::platform
