// A FileInfo from the system's stat record. POSIX only.
#pragma once

#include <sys/stat.h>

#include "platform/file_info.h"

namespace qk::platform::detail {

FileInfo InfoOf(const struct stat& st);

}  // namespace qk::platform::detail
