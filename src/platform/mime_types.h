// The system's table from MIME types to file extensions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qk::platform {

// Extensions (with their dot, in the table's order) that the system lists for
// a MIME type, looked up exactly as given; empty when it lists none.
std::vector<std::string> ExtensionsForType(std::string_view mimeType);

}  // namespace qk::platform
