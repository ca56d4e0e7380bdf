// Opening a file with the desktop's default application for its type.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace qk::platform {

struct OpenFileOptions {
  // The program that hands a file to the desktop's default application, and
  // the arguments before the path; found on PATH when it has no slash.
  std::vector<std::string> launcher = {"xdg-open"};
};

// On Windows the shell opens the file (ShellExecuteW, verb "open") and the
// options are not used; its failure is "no app opened the photo".
//
// Starts the launcher with the absolute path as its one last argument: no
// shell, nothing of the path read as an option, and no waiting for the viewer
// (the launcher is reaped in the background). Fails when the launcher cannot
// be started.
Result<void> OpenWithDefaultApp(const std::string& path, const OpenFileOptions& opts = {});

}  // namespace qk::platform
