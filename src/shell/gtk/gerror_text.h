// The text of a GLib error, which is freed on the way.
#pragma once

#include <glib.h>

#include <string>

namespace qk::gtk {

inline std::string TakeMessage(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

}  // namespace qk::gtk
