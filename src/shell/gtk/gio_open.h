// Opening a checked copy with the desktop's default application, through GIO.
#pragma once

#include <string>

#include "base/result.h"

namespace qk::gtk {

// Asks GIO for the default application of the file's type and starts it on
// the file. GIO picks the application by the type it sees in the file, so
// that type must be a picture or a video as well. Runs on the main thread and
// waits there; never call it on the main thread.
Result<void> OpenWithGio(const std::string& path);

// The check alone, on any thread: the type GIO gives the file is an image or
// a video.
Result<void> CheckGioMediaType(const std::string& path);

}  // namespace qk::gtk
