#include "shell/gtk/desktop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <fmt/format.h>

#include <csignal>
#include <memory>
#include <optional>

#include "shell/gtk/file_manager.h"
#include "shell/gtk/folder_dialog.h"
#include "shell/gtk/gio_open.h"
#include "shell/gtk/job_watch.h"
#include "shell/gtk/main_thread.h"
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

// A function of the page's desktop side (frontend bridge): its body runs
// with the named arguments, and done gets what it returned, as JSON, or
// nothing when the page has no such side or it threw.
void askPage(WebKitWebView* view, const char* body, GVariant* args,
             std::move_only_function<void(std::optional<app::Json>)> done) {
  using Done = std::move_only_function<void(std::optional<app::Json>)>;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, args, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> then(static_cast<Done*>(data));
        std::optional<app::Json> value;
        if (JSCValue* js = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), result, nullptr)) {
          if (char* json = jsc_value_to_json(js, 0)) {
            app::Json parsed = app::Json::parse(json, nullptr, false);
            if (!parsed.is_discarded()) value = std::move(parsed);
            g_free(json);
          }
          g_object_unref(js);
        }
        (*then)(std::move(value));
      },
      new Done(std::move(done)));
}

GVariant* namedArgs(std::initializer_list<std::pair<const char*, std::string>> named) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  for (const auto& [name, value] : named)
    g_variant_builder_add(&args, "{sv}", name, g_variant_new_string(value.c_str()));
  return g_variant_builder_end(&args);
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
        channel_(*methodPool_, G_APPLICATION(gtkApp)),
        app_(hooks(), opts_.app) {
    thumbs_ = [this](const Context& ctx, std::string_view path, std::string_view query) {
      return app_.thumbs(ctx, path, query);
    };
    // The window's own method: the page's answer to the close question.
    own_ = {{"CloseWindow", [this](const app::Json& args) -> Result<app::Json> {
               if (!args.empty()) return Fail(app::ErrBadRequest);
               PostToMain([this] { closeAnyway(); });
               return app::Json();
             }}};
    channel_.Serve(&app_.Methods(), &own_);
    channel_.Watch([this](const EventQueue::Event& e) { onEvent(e); });
    channel_.onCall = [this](std::string_view method) {
      if (method == "Delete") ++deleteCalls_;
      reassess();
    };
    channel_.onAnswer = [this](std::string_view method, const app::Json& args, const Answer& answer) {
      if (method != "Delete") return reassess();
      --deleteCalls_;
      reassess();
      const std::string device = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
      if (auto end = watch_.OnDeleteAnswer(device, answer)) tellEnd(*end);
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

  // Ends the run as closing the window does (Ctrl-C, SIGTERM, a session
  // ending): an order, so nobody is asked first.
  void Stop() {
    if (window_) {
      closeAnyway();
    } else {
      g_application_quit(G_APPLICATION(gtkApp_));
    }
  }

  // After the main loop. Calls still running may wait for something only
  // the main loop does (a folder dialog, a viewer's start): it keeps turning
  // until the last of them has ended (the context is cancelled, so they end
  // soon). Then the thumbnail and method threads go, then the App.
  void Shutdown() {
    life_.second();
    dialog_.Close();
    TurnMainLoopUntil([this] { return methodPool_->Idle(); });
    thumbPool_.reset();
    methodPool_.reset();
    app_.shutdown(life_.first);
  }

 private:
  app::ShellHooks hooks() {
    app::ShellHooks h;
    // The events go to the channel's sink, which outlives the channel: the
    // session's last events come while the App is destroyed.
    h.emit = [sink = channel_.Sink()](std::string_view name, const std::string& json) { sink->Emit(name, json); };
    h.chooseFolder = [this](const Context&, const std::string& start) -> Result<std::string> {
      if (opts_.chooseFolder) return opts_.chooseFolder(start);
      return dialog_.Choose(start);
    };
    h.openFile = [](const std::string& path) { return OpenWithGio(path); };
    h.showFile = [this](const std::string& path) {
      return ShowInFolder(g_application_get_dbus_connection(G_APPLICATION(gtkApp_)), path);
    };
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
    view_ = view;
    channel_.Attach(webkit_web_view_get_user_content_manager(view), view);
    dialog_.SetParent(window_);
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
    gtk_window_set_child(window_, GTK_WIDGET(view));
    g_signal_connect(win, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                       return static_cast<Desktop*>(self)->closeRequested();
                     }),
                     this);
    webkit_web_view_load_uri(view, kPageUri);
    if (opts_.onWindow) opts_.onWindow(window_, view);
  }

  // A person closes the window. While a job runs the page asks first, in its
  // own dialog: stop and close (CloseWindow), or keep the window. A page
  // that cannot ask does not keep the window open.
  gboolean closeRequested() {
    if (closeConfirmed_ || !busy_ || !view_) {
      closing();
      return FALSE;
    }
    const std::string reason = watch_.TransferRunning() ? "transfer" : "delete";
    askPage(view_, "return window.__quaylarkDesktop?.askClose(reason) === true;", namedArgs({{"reason", reason}}),
            [this](std::optional<app::Json> shown) {
              if (!shown || *shown != true) closeAnyway();
            });
    return TRUE;
  }

  void closeAnyway() {
    closeConfirmed_ = true;
    if (window_) gtk_window_close(window_);
  }

  // The window goes: searches and dialogs end, events stop, the laptop may
  // sleep again. Calls still running hold the application until their
  // answers are out.
  void closing() {
    closed_ = true;
    window_ = nullptr;
    view_ = nullptr;
    life_.second();
    dialog_.Close();
    channel_.Detach();
    if (inhibited_) gtk_application_uninhibit(gtkApp_, inhibited_);
    inhibited_ = 0;
  }

  void onEvent(const EventQueue::Event& e) {
    std::optional<JobEnd> end = watch_.OnEvent(e);
    reassess();
    if (end) tellEnd(*end);
  }

  // While a transfer or a deletion runs, the session may not be suspended
  // or ended: a laptop asleep in the middle of a long move stops it.
  void reassess() {
    const bool busy = deleteCalls_ > 0 || app_.Busy();
    if (busy == busy_) return;
    busy_ = busy;
    if (busy && window_) {
      const char* reason = watch_.TransferRunning() ? "Quaylark is moving photos from your phone"
                                                    : "Quaylark is waiting for your phone to delete photos";
      inhibited_ = gtk_application_inhibit(
          gtkApp_, window_,
          GtkApplicationInhibitFlags(GTK_APPLICATION_INHIBIT_SUSPEND | GTK_APPLICATION_INHIBIT_LOGOUT), reason);
    } else if (!busy && inhibited_) {
      gtk_application_uninhibit(gtkApp_, inhibited_);
      inhibited_ = 0;
    }
  }

  // A job ended while the person looks elsewhere: a notification says how,
  // in the page's words.
  void tellEnd(const JobEnd& end) {
    if (!window_ || !view_ || gtk_window_is_active(window_)) return;
    askPage(view_, "return window.__quaylarkDesktop?.endWords(kind, JSON.parse(payload)) ?? null;",
            namedArgs({{"kind", end.kind},
                       {"payload", end.payload.dump(-1, ' ', false, app::Json::error_handler_t::replace)}}),
            [app = G_APPLICATION(gtkApp_)](std::optional<app::Json> words) {
              if (!words || !words->is_object() || !(*words)["title"].is_string()) return;
              GNotification* note = g_notification_new((*words)["title"].get<std::string>().c_str());
              if ((*words)["body"].is_string()) {
                g_notification_set_body(note, (*words)["body"].get<std::string>().c_str());
              }
              GIcon* icon = g_themed_icon_new(kApplicationId);
              g_notification_set_icon(note, icon);
              g_object_unref(icon);
              // One notification at a time: a later end replaces an earlier one.
              g_application_send_notification(app, "job-ended", note);
              g_object_unref(note);
            });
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
  // Before the App, so it is destroyed after it: the session's last events,
  // sent while the App is destroyed, still find it.
  MethodChannel channel_;
  app::App app_;
  app::MethodTable own_;
  ThumbHandler thumbs_;
  JobWatch watch_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool closed_ = false;
  bool closeConfirmed_ = false;
  bool busy_ = false;
  int deleteCalls_ = 0;
  guint inhibited_ = 0;  // the inhibition's cookie, 0 for none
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
