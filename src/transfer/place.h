// Putting a verified file into its folder without replacing anything there.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/durable.h"

namespace qk::transfer {

// SHA-256 of a file's content as 64 lower-case hexadecimal digits, read
// through the caller's buffer.
Result<std::string> HashFile(const std::string& path, std::span<uint8_t> buf);

// Moves partial into folder under name, or under "name (2)", "name (3)", … when
// a name is taken. A candidate that already holds exactly these bytes is taken
// as the copy and partial is removed. The folder is flushed after the move, so
// the placed name survives a power cut: through syncFolder, which must return
// only once a flush of the folder that began after the call has ended well
// (the engine shares one among the files placed at the same moment). Gives the
// final path.
using SyncFolder = std::function<Result<void>(const std::string& folder)>;
Result<std::string> Place(const std::string& partial, const std::string& folder, const std::string& name,
                          const std::string& sha256, int64_t size, std::span<uint8_t> buf,
                          const SyncFolder& syncFolder = platform::SyncDir);

}  // namespace qk::transfer
