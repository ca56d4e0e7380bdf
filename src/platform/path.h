// Taking paths apart and joining them, with the system's separators ("/";
// on Windows "\" and "/" both, "\" when joining). Paths are UTF-8 throughout.
#pragma once

#include <string>
#include <string_view>

namespace qk::platform {

// dir and name joined with one separator.
std::string JoinPath(const std::string& dir, std::string_view name);
// The folder that holds path: "." when path has no folder part, the root for
// the root itself.
std::string ParentDir(const std::string& path);

}  // namespace qk::platform
