// Long paths on Windows: beyond the classic limit, the file functions take a
// path only in its "\\?\" form, which they use as it stands (no cleaning, no
// "/" read as a separator).
#pragma once

#include <string>
#include <string_view>

namespace qk::platform {

// The "\\?\" form of an absolute Windows path of 248 bytes or more, cleaned
// first (one separator between elements, "." dropped, ".." resolved, never
// above the drive or the share); a share ("\\server\share\…") becomes
// "\\?\UNC\server\share\…". Shorter, relative and already prefixed paths come
// back unchanged. Pure: the same on every system.
std::string WindowsLongPath(std::string_view path);

// The path as this system's file functions take it: WindowsLongPath on
// Windows, the path unchanged elsewhere.
std::string LongPath(std::string_view path);

}  // namespace qk::platform
