/*
 * Shows a file in its folder by first asking a session-bus file manager to select it with
 * ShowItems, and, when there is no bus or that call fails, by opening the parent folder with the
 * default application. The folder is opened on the main loop while the caller blocks on a promise,
 * so the caller must not be the main thread.
 */
#include "shell/gtk/file_manager.h"

#include <gtk/gtk.h>

#include <future>

#include "platform/path.h"
#include "shell/gtk/gerror_text.h"
#include "shell/gtk/main_thread.h"

namespace qk::gtk {

namespace {

// Copies the URI into a std::string so that the GFile and the GLib string can both be freed before
// returning.
std::string uriOf(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  std::string text = uri;
  g_free(uri);
  return text;
}

Result<void> showItem(GDBusConnection* bus, const std::string& path) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uriOf(path).c_str());
  GError* error = nullptr;
  // A file manager that is not running yet is started by the bus.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // Any bus failure, including no service answering the name, ends up here; ShowInFolder then
  // falls back to opening the folder.
  if (!reply) return Fail(NewError(TakeMessage(error)));
  g_variant_unref(reply);
  return {};
}

Result<void> openFolder(const std::string& folder) {
  const std::string uri = uriOf(folder);
  GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(launch), &error);
  g_object_unref(launch);
  if (!ok) return Fail(NewError(TakeMessage(error)));
  return {};
}

}  // namespace

Result<void> ShowInFolder(GDBusConnection* bus, const std::string& path) {
  if (bus) {
    auto shown = showItem(bus, path);
    // The bus error itself is dropped: only the fallback's failure reaches the caller.
    if (shown) return {};
  }
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto result = done->get_future();
  PostToMain([folder = platform::ParentDir(path), done] { done->set_value(openFolder(folder)); });
  auto opened = result.get();
  if (!opened) return Fail(Errorf("no file manager showed the folder ({})", Wrap(opened.error())));
  return {};
}

}  // namespace qk::gtk
