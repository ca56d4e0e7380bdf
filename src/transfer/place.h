// Putting a verified file into its folder without replacing anything there.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace qk::transfer {

// SHA-256 of a file's content as 64 lower-case hexadecimal digits, read
// through the caller's buffer.
Result<std::string> HashFile(const std::string& path, std::span<uint8_t> buf);

// Moves partial into folder under name, or under "name (2)", "name (3)", … when
// a name is taken. A candidate that already holds exactly these bytes is taken
// as the copy and partial is removed. The folder is flushed after the move, so
// the placed name survives a power cut. Gives the final path.
Result<std::string> Place(const std::string& partial, const std::string& folder, const std::string& name,
                          const std::string& sha256, int64_t size, std::span<uint8_t> buf);

}  // namespace qk::transfer
