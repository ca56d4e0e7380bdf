/*
 * Opens a file with the desktop's default application only after GIO has typed it as an image or a
 * video. The check runs on the caller's thread. The launch is posted to the main loop while the
 * caller waits on a promise for its result.
 */
#include "shell/gtk/gio_open.h"

#include <gtk/gtk.h>

#include <future>
#include <string_view>

#include "shell/gtk/gerror_text.h"
#include "shell/gtk/main_thread.h"

namespace qk::gtk {

namespace {

Result<void> launch(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(launch), &error);
  g_object_unref(launch);
  g_free(uri);
  if (!ok) return Fail(NewError(TakeMessage(error)));
  return {};
}

}  // namespace

Result<void> CheckGioMediaType(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  GFileInfo* info =
      g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, &error);
  g_object_unref(file);
  // A missing or unreadable file fails here, before any type is judged.
  if (!info) return Fail(Errorf("cannot read the type of {}: {}", path, TakeMessage(error)));
  const char* type = g_file_info_get_content_type(info);
  char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string_view m = mime ? mime : "";
  // Only the MIME prefix decides: for example, image/png passes, while text/plain and text/html
  // fail.
  bool media = m.starts_with("image/") || m.starts_with("video/");
  // A drawing format that can carry scripts is not a photo.
  if (m == "image/svg+xml") media = false;
  // The type is copied before mime is freed, since m only views it.
  std::string seen(m.empty() ? "unknown" : m);
  g_free(mime);
  g_object_unref(info);
  if (!media) return Fail(Errorf("{} is of type {}, not a picture or a video", path, seen));
  return {};
}

Result<void> OpenWithGio(const std::string& path) {
  QK_TRY(CheckGioMediaType(path));
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto result = done->get_future();
  PostToMain([path, done] { done->set_value(launch(path)); });
  return result.get();
}

}  // namespace qk::gtk
