// The user's folders: home and configuration. The settings folder of the
// program is the configuration folder joined with the program's name.
#pragma once

#include <string>

#include "base/result.h"

namespace qk::platform {

// On Windows each is the user's known folder (SHGetKnownFolderPath): Profile,
// RoamingAppData, LocalAppData, Pictures.

// The user's home folder: $HOME, else the account's entry in the user database.
Result<std::string> HomeDir();
// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path,
// else the home folder's ".config" (on Windows, %AppData%). Creates nothing.
Result<std::string> ConfigDir();
// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else the
// home folder's ".local/share" (on Windows, %LocalAppData%). Creates nothing.
Result<std::string> DataDir();
// The user's pictures folder as the desktop names it, translated or moved
// ("~/Bilder"): the XDG user directory for pictures (GLib reads it from
// user-dirs.dirs in the configuration folder), else the home folder's
// "Pictures" (on Windows, the known folder Pictures). Creates nothing.
Result<std::string> PicturesDir();

}  // namespace qk::platform
