#include "shell/gtk/method_channel.h"

#include <webkit/webkit.h>

#include "shell/gtk/main_thread.h"
#include "shell/gtk/worker_pool.h"

namespace qk::gtk {

namespace {

Answer run(const app::Method* method, const app::Json& args) {
  if (!method) return {false, app::ErrBadRequest.Text()};
  auto result = (*method)(args);
  if (!result) return {false, result.error().Text()};
  // Texts from a phone may hold bytes that are not UTF-8; they go out replaced.
  return {true, result->dump(-1, ' ', false, app::Json::error_handler_t::replace)};
}

// The page's bridge, called once per batch. The batch goes as an argument,
// never spliced into the script: a JSON text of [name, payload text] pairs.
constexpr const char* kDeliver = "for (const [n, p] of JSON.parse(batch)) window.__quaylarkEvent?.(n, p);";

}  // namespace

struct MethodChannelAccess {
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* self = static_cast<MethodChannel*>(data);
    // Nothing reaches a method unless its name is known and its arguments
    // are a JSON array.
    app::Json args;
    std::string name;
    if (jsc_value_is_string(message)) {
      char* text = jsc_value_to_string(message);
      app::Json msg = app::Json::parse(text, nullptr, false);
      g_free(text);
      if (msg.is_object() && msg.contains("method") && msg["method"].is_string() && msg.contains("args") &&
          msg["args"].is_array()) {
        name = msg["method"].get<std::string>();
        args = std::move(msg["args"]);
      }
    }
    const app::Method* method = args.is_array() ? self->find(name) : nullptr;
    if (method && self->onCall) self->onCall(name);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    g_application_hold(self->application_);
    self->pool_.Push([self, method, name = std::move(name), args = std::move(args), reply, js]() mutable {
      Answer answer = run(method, args);
      PostToMain([self, method, name = std::move(name), args = std::move(args), reply, js, answer = std::move(answer)] {
        if (answer.ok) {
          JSCValue* value = jsc_value_new_string(js, answer.text.c_str());
          webkit_script_message_reply_return_value(reply, value);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
        if (method && self->onAnswer) self->onAnswer(name, args, answer);
        g_application_release(self->application_);
      });
    });
    return TRUE;
  }
};

MethodChannel::MethodChannel(WorkerPool& pool, GApplication* application) : pool_(pool), application_(application) {}

MethodChannel::~MethodChannel() {
  // What is still on its way finds no page and no watcher.
  Detach();
  events_->watch_ = nullptr;
}

void MethodChannel::Serve(const app::MethodTable* methods, const app::MethodTable* more) {
  methods_ = methods;
  more_ = more;
}

const app::Method* MethodChannel::find(std::string_view name) const {
  for (const app::MethodTable* table : {methods_, more_}) {
    if (!table) continue;
    if (auto it = table->find(name); it != table->end()) return &it->second;
  }
  return nullptr;
}

void MethodChannel::Watch(std::function<void(const EventQueue::Event&)> watch) { events_->watch_ = std::move(watch); }

void MethodChannel::Attach(WebKitUserContentManager* content, WebKitWebView* view) {
  events_->view_ = view;
  g_signal_connect(content, "script-message-with-reply-received::quaylark", G_CALLBACK(MethodChannelAccess::OnMessage),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
}

void MethodChannel::Detach() { events_->view_ = nullptr; }

void MethodChannel::Events::Emit(std::string_view name, std::string json) {
  // Called on the session's threads, maybe under its lock: only hand on.
  if (queue_.Push(name, std::move(json))) PostToMain([self = shared_from_this()] { self->deliver(); });
}

void MethodChannel::Events::deliver() {
  std::vector<EventQueue::Event> batch;
  while (!(batch = queue_.Take()).empty()) {
    if (watch_) {
      for (const auto& e : batch) watch_(e);
    }
    if (view_) break;
    dropped_.fetch_add(batch.size());
  }
  if (batch.empty()) return;  // the queue is idle: the next Emit posts again

  app::Json pairs = app::Json::array();
  for (auto& e : batch) pairs.push_back(app::Json::array({std::move(e.name), std::move(e.json)}));
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(pairs.dump().c_str()));
  // The next batch goes once the page has taken this one: while it is busy,
  // events wait in the queue, where running frames fold.
  webkit_web_view_call_async_javascript_function(
      view_, kDeliver, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Events>> self(static_cast<std::shared_ptr<Events>*>(data));
        // A page that threw or went away is no reason to stop the next batch.
        if (JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
          g_object_unref(value);
        }
        (*self)->deliver();
      },
      new std::shared_ptr<Events>(shared_from_this()));
}

}  // namespace qk::gtk
