// Test helper: the paths of every file and folder flushed with fsync in this
// process, in order. transfer_test is linked with --wrap=fsync, so every
// flush made by the engine, the store and the platform passes through here.
#pragma once

#include <string>
#include <vector>

namespace qk::transfer::testing {

// Forgets what was recorded so far.
void ClearSyncs();
// The paths flushed since the last ClearSyncs, oldest first, as the system
// named the open file at the moment of its flush.
std::vector<std::string> Syncs();
// The next flush of path fails with EIO without flushing, as a disk's write
// error shows; the flush after it succeeds, as Linux reports such an error
// once.
void FailNextSyncOf(std::string path);

}  // namespace qk::transfer::testing
