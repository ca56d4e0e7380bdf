#include "shell/gtk/desktop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <fmt/format.h>

#include <csignal>
#include <memory>

#include "shell/gtk/folder_dialog.h"
#include "shell/gtk/gio_open.h"
#include "shell/gtk/method_channel.h"
#include "shell/gtk/ui_scheme.h"
#include "shell/gtk/worker_pool.h"
#include "store/store.h"

namespace qk::gtk {

namespace {

// Thumbnails of a screenful come at once; a few threads serve them in turn.
constexpr int kThumbThreads = 8;

int die(std::string_view text) {
  fmt::print(stderr, "Error: {}\n", text);
  return 1;
}

// Everything that lives for one run of the primary instance.
class Desktop {
 public:
  Desktop(GtkApplication* gtkApp, DesktopOptions opts)
      : gtkApp_(gtkApp),
        opts_(std::move(opts)),
        life_(WithCancel(Background())),
        methodPool_(std::make_unique<WorkerPool>(-1)),
        thumbPool_(std::make_unique<WorkerPool>(kThumbThreads)),
        app_(hooks(), opts_.app),
        channel_(app_.Methods(), *methodPool_, G_APPLICATION(gtkApp)) {
    thumbs_ = [this](const Context& ctx, std::string_view path, std::string_view query) {
      return app_.thumbs(ctx, path, query);
    };
  }

  app::App& App() { return app_; }
  const Context& Ctx() const { return life_.first; }

  void Activate() {
    if (closed_) return;  // answers still going out; no new window
    if (!window_) openWindow();
    gtk_window_present(window_);
    if (opts_.onActivate) opts_.onActivate(window_);
  }

  // Ends the run as closing the window does (Ctrl-C, or a session ending).
  void Stop() {
    if (window_) {
      gtk_window_close(window_);
    } else {
      g_application_quit(G_APPLICATION(gtkApp_));
    }
  }

  // After the main loop: the thumbnail and method threads end first (the
  // context is cancelled, so they end soon), then the App.
  void Shutdown() {
    life_.second();
    thumbPool_.reset();
    methodPool_.reset();
    app_.shutdown(life_.first);
  }

 private:
  app::ShellHooks hooks() {
    app::ShellHooks h;
    h.emit = [this](std::string_view name, const std::string& json) { channel_.Emit(name, json); };
    h.chooseFolder = [this](const Context&, const std::string& start) -> Result<std::string> {
      if (opts_.chooseFolder) return opts_.chooseFolder(start);
      return dialog_.Choose(start);
    };
    h.openFile = [](const std::string& path) { return OpenWithGio(path); };
    return h;
  }

  void openWindow() {
    const WindowLook& look = opts_.window;
    GtkWidget* win = gtk_application_window_new(gtkApp_);
    window_ = GTK_WINDOW(win);
    gtk_window_set_title(window_, look.title);
    gtk_window_set_default_size(window_, look.width, look.height);
    gtk_widget_set_size_request(win, look.minWidth, look.minHeight);
    GdkRGBA background{look.red / 255.0f, look.green / 255.0f, look.blue / 255.0f, look.alpha / 255.0f};
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = fmt::format("window.quaylark {{ background-color: rgba({},{},{},{}); }}", look.red, look.green,
                                   look.blue, look.alpha / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_widget_add_css_class(win, "quaylark");

    WebKitWebContext* web = webkit_web_context_new();
    RegisterUiScheme(web, &thumbs_, thumbPool_.get(), life_.first);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                              "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web);
    channel_.Attach(webkit_web_view_get_user_content_manager(view), view);
    dialog_.SetParent(window_);
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
    gtk_window_set_child(window_, GTK_WIDGET(view));
    g_signal_connect(win, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                       static_cast<Desktop*>(self)->closing();
                       return FALSE;
                     }),
                     this);
    webkit_web_view_load_uri(view, kPageUri);
    if (opts_.onWindow) opts_.onWindow(window_, view);
  }

  // The window goes: searches and dialogs end, events stop. Calls still
  // running hold the application until their answers are out.
  void closing() {
    closed_ = true;
    window_ = nullptr;
    life_.second();
    dialog_.CancelOpen();
    dialog_.SetParent(nullptr);
    channel_.Detach();
  }

  // The view shows only the built interface: no other address, no new window.
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!SplitUiUri(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  GtkApplication* gtkApp_;
  DesktopOptions opts_;
  std::pair<Context, Canceler> life_;
  std::unique_ptr<WorkerPool> methodPool_;
  std::unique_ptr<WorkerPool> thumbPool_;
  FolderDialog dialog_;
  app::App app_;
  MethodChannel channel_;
  ThumbHandler thumbs_;
  GtkWindow* window_ = nullptr;
  bool closed_ = false;
};

}  // namespace

int RunDesktop(DesktopOptions opts) {
  if (!gtk_init_check()) return die("cannot open a display (DISPLAY or WAYLAND_DISPLAY names none that answers)");
  std::unique_ptr<GtkApplication, decltype(&g_object_unref)> gtkApp(
      gtk_application_new(opts.applicationId.c_str(), G_APPLICATION_DEFAULT_FLAGS), g_object_unref);
  GApplication* gapp = G_APPLICATION(gtkApp.get());
  GError* error = nullptr;
  // Without a session bus this still succeeds, as a lone instance; the
  // settings folder's lock then keeps a second one out.
  if (!g_application_register(gapp, nullptr, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return die(text);
  }
  if (g_application_get_is_remote(gapp)) {
    // The first instance brings its window forward. The call is only queued
    // for the bus's own thread: leaving before it is written would lose it.
    g_application_activate(gapp);
    if (!g_dbus_connection_flush_sync(g_application_get_dbus_connection(gapp), nullptr, &error)) {
      std::string text = fmt::format("cannot reach the Quaylark already running: {}", error->message);
      g_error_free(error);
      return die(text);
    }
    return 0;
  }

  Desktop desktop(gtkApp.get(), std::move(opts));
  desktop.App().startup(desktop.Ctx());
  // Another program holding the settings folder is a reason not to start;
  // any other failure of the store is shown by the page, as "disk".
  if (const auto& err = desktop.App().StartupError(); err && Is(*err, store::ErrFolderInUse)) {
    desktop.Shutdown();
    return die(err->Text());
  }
  g_signal_connect(gapp, "activate",
                   G_CALLBACK(+[](GApplication*, gpointer d) { static_cast<Desktop*>(d)->Activate(); }), &desktop);
  auto stop = +[](gpointer d) -> gboolean {
    static_cast<Desktop*>(d)->Stop();
    return G_SOURCE_CONTINUE;
  };
  guint onInt = g_unix_signal_add(SIGINT, stop, &desktop);
  guint onTerm = g_unix_signal_add(SIGTERM, stop, &desktop);
  int status = g_application_run(gapp, 0, nullptr);
  g_source_remove(onInt);
  g_source_remove(onTerm);
  desktop.Shutdown();
  return status;
}

}  // namespace qk::gtk
