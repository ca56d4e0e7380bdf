// Showing a copied file in its folder: the desktop's file manager opens the
// folder with the file selected (org.freedesktop.FileManager1's ShowItems
// on the session bus); where no file manager answers that, the folder is
// opened with the desktop's default application for folders.
#pragma once

#include <string>

#include "base/result.h"

typedef struct _GDBusConnection GDBusConnection;

namespace qk::gtk {

// bus may be null (no session bus): the folder is opened then. Waits for the
// file manager's answer, and for the main loop when it opens the folder;
// never call it on the main thread.
Result<void> ShowInFolder(GDBusConnection* bus, const std::string& path);

}  // namespace qk::gtk
