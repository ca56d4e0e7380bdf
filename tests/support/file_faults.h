// Test helper: a file operation of this process that fails once, as a disk
// that reports an error would make it. A test program linked with
// -Wl,--wrap=write,--wrap=pwrite,--wrap=fsync,--wrap=renameat2 routes those
// calls through here; unarmed, they pass straight on.
#pragma once

#include <string>

namespace qk::test {

enum class FileOp { kWrite, kSync, kRename };

// The next op whose file (for a rename, its target) has a path containing
// part fails with the error number err instead of running.
void FailNextFileOp(FileOp op, std::string part, int err);
// Disarms; whether the armed failure happened.
bool ClearFileFault();

}  // namespace qk::test
