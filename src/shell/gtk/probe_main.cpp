// quaylark-probe, for the desktop tests and the benchmark only: the real
// window of quaylark, driven through its standard input. Each input line is a
// JSON command with an "id"; each answer and each happening is one JSON line
// on standard output.
//
//   {"id":1,"js":"return await ..."}   runs an async function body in the page; "value" is its result
//   {"id":2,"window":true}             title, size, minimum size, windows open, the page's address
//   {"id":3,"dark":true}               the desktop's dark preference on or off
//   {"id":4,"shot":"/path.png"}        draws the whole window into a PNG file
//   {"id":5,"close":true}              closes the window as a person would
//   {"id":6,"elsewhere":true}          a window of another program takes the focus
//   {"id":7,"focus":true}              the window takes the focus back
//
// Happenings: {"event":"window"}, {"event":"activate","windows":N},
// {"event":"loaded","uri":...}. With --choose-folder PATH the folder dialog
// answers PATH at once, after {"event":"folder","start":...} says where it
// would have opened; --thumb-limits SECONDS sets both limits of a page's
// thumbnail (the whole answer, and each wait).
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/gtk/desktop.h"

namespace {

using Json = nlohmann::json;

GtkWindow* gWindow = nullptr;
GtkWindow* gElsewhere = nullptr;
WebKitWebView* gView = nullptr;
GDataInputStream* gInput = nullptr;

void say(const Json& line) {
  std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void answer(const Json& id, bool ok, const Json& value) {
  Json a{{"id", id}, {"ok", ok}};
  a[ok ? "value" : "error"] = value;
  say(a);
}

void runScript(const Json& id, const std::string& body) {
  auto* held = new Json(id);
  webkit_web_view_call_async_javascript_function(
      gView, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        Json asked = *static_cast<Json*>(data);
        delete static_cast<Json*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
          answer(asked, false, error ? error->message : "failed");
          if (error) g_error_free(error);
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        answer(asked, true, json ? Json::parse(json, nullptr, false) : Json());
        g_free(json);
        g_object_unref(value);
      },
      held);
}

Json windowFacts() {
  int minW = 0, minH = 0, defW = 0, defH = 0;
  gtk_widget_get_size_request(GTK_WIDGET(gWindow), &minW, &minH);
  gtk_window_get_default_size(gWindow, &defW, &defH);
  GApplication* app = g_application_get_default();
  GList* windows = gtk_application_get_windows(GTK_APPLICATION(app));
  return {{"title", gtk_window_get_title(gWindow)},
          {"width", gtk_widget_get_width(GTK_WIDGET(gWindow))},
          {"height", gtk_widget_get_height(GTK_WIDGET(gWindow))},
          {"defaultWidth", defW},
          {"defaultHeight", defH},
          {"minWidth", minW},
          {"minHeight", minH},
          {"windows", g_list_length(windows)},
          {"active", gtk_window_is_active(gWindow) != FALSE},
          {"uri", webkit_web_view_get_uri(gView) ? webkit_web_view_get_uri(gView) : ""}};
}

bool shoot(const std::string& path) {
  GtkWidget* w = GTK_WIDGET(gWindow);
  int width = gtk_widget_get_width(w), height = gtk_widget_get_height(w);
  GdkPaintable* paintable = gtk_widget_paintable_new(w);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (!node) return false;
  graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
  GdkTexture* texture = gsk_renderer_render_texture(gtk_native_get_renderer(GTK_NATIVE(gWindow)), node, &area);
  gsk_render_node_unref(node);
  bool saved = gdk_texture_save_to_png(texture, path.c_str());
  g_object_unref(texture);
  return saved;
}

// A window in the middle of restyling may give nothing to draw for a frame
// or two: tries again a little later.
void shootSoon(const Json& id, const std::string& path, int tries) {
  if (shoot(path)) return answer(id, true, path);
  if (tries == 0) return answer(id, false, "the window could not be drawn");
  struct Retry {
    Json id;
    std::string path;
    int tries;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Retry*>(data);
        shootSoon(r->id, r->path, r->tries);
        return G_SOURCE_REMOVE;
      },
      new Retry{id, path, tries - 1}, [](gpointer data) { delete static_cast<Retry*>(data); });
}

void readCommand();

void onLine(GObject*, GAsyncResult* result, gpointer) {
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(gInput, result, &length, nullptr);
  if (!line) {
    // Input closed: the test is gone, so is the window.
    if (gWindow) gtk_window_close(gWindow);
    return;
  }
  Json cmd = Json::parse(line, nullptr, false);
  g_free(line);
  Json id = cmd.is_object() && cmd.contains("id") ? cmd["id"] : Json();
  if (!cmd.is_object()) {
    answer(id, false, "not a JSON object");
  } else if (!gWindow) {
    answer(id, false, "the window has closed");
  } else if (cmd.contains("js")) {
    runScript(id, cmd["js"].get<std::string>());
  } else if (cmd.contains("window")) {
    answer(id, true, windowFacts());
  } else if (cmd.contains("dark")) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 cmd["dark"].get<bool>() ? TRUE : FALSE, nullptr);
    answer(id, true, cmd["dark"]);
  } else if (cmd.contains("shot")) {
    shootSoon(id, cmd["shot"], 20);
  } else if (cmd.contains("elsewhere")) {
    // Not the application's own window: it stands for another program.
    if (!gElsewhere) {
      gElsewhere = GTK_WINDOW(gtk_window_new());
      gtk_window_set_title(gElsewhere, "Elsewhere");
      gtk_window_set_default_size(gElsewhere, 200, 100);
    }
    gtk_window_present(gElsewhere);
    answer(id, true, true);
  } else if (cmd.contains("focus")) {
    gtk_window_present(gWindow);
    answer(id, true, true);
  } else if (cmd.contains("close")) {
    // During a job the page may ask first and keep the window.
    answer(id, true, true);
    gtk_window_close(gWindow);
  } else {
    answer(id, false, "unknown command");
  }
  readCommand();
}

void readCommand() { g_data_input_stream_read_line_async(gInput, G_PRIORITY_DEFAULT, nullptr, onLine, nullptr); }

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  qk::gtk::DesktopOptions opts;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--choose-folder") {
      opts.chooseFolder = [folder = std::string(argv[i + 1])](const std::string& start) -> qk::Result<std::string> {
        say({{"event", "folder"}, {"start", start}});
        return folder;
      };
    } else if (std::string_view(argv[i]) == "--thumb-limits") {
      opts.app.thumbLimit = opts.app.thumbStall = std::chrono::seconds(std::atoi(argv[i + 1]));
    }
  }
  opts.onWindow = [](GtkWindow* window, WebKitWebView* view) {
    gWindow = window;
    gView = view;
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                       gWindow = nullptr;
                       gView = nullptr;
                     }),
                     nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_FINISHED)
                         say({{"event", "loaded"}, {"uri", webkit_web_view_get_uri(v)}});
                     }),
                     nullptr);
    say({{"event", "window"}});
    GInputStream* in = g_unix_input_stream_new(0, FALSE);
    gInput = g_data_input_stream_new(in);
    g_object_unref(in);
    readCommand();
  };
  opts.onActivate = [](GtkWindow*) {
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()));
    say({{"event", "activate"}, {"windows", g_list_length(windows)}});
  };
  return qk::gtk::RunDesktop(std::move(opts));
}
