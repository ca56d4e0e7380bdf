#include "shell/gtk/method_channel.h"

#include <webkit/webkit.h>

#include "shell/gtk/main_thread.h"
#include "shell/gtk/worker_pool.h"

namespace qk::gtk {

namespace {

// A call's answer: the result's JSON text, or the failure's text.
struct Answer {
  bool ok = false;
  std::string text;
};

Answer run(const app::MethodTable& methods, const std::string& request) {
  // Nothing reaches a method unless its name is known and its arguments are
  // a JSON array.
  app::Json msg = app::Json::parse(request, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("method") || !msg["method"].is_string() ||
      !msg.contains("args") || !msg["args"].is_array()) {
    return {false, app::ErrBadRequest.Text()};
  }
  auto it = methods.find(msg["method"].get<std::string>());
  if (it == methods.end()) return {false, app::ErrBadRequest.Text()};
  auto result = it->second(msg["args"]);
  if (!result) return {false, result.error().Text()};
  // Texts from a phone may hold bytes that are not UTF-8; they go out replaced.
  return {true, result->dump(-1, ' ', false, app::Json::error_handler_t::replace)};
}

}  // namespace

struct MethodChannelAccess {
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* self = static_cast<MethodChannel*>(data);
    std::string request;
    if (jsc_value_is_string(message)) {
      char* text = jsc_value_to_string(message);
      request = text;
      g_free(text);
    }
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    g_application_hold(self->application_);
    self->pool_.Push([self, request = std::move(request), reply, js] {
      Answer answer = run(self->methods_, request);
      PostToMain([self, reply, js, answer = std::move(answer)] {
        if (answer.ok) {
          JSCValue* value = jsc_value_new_string(js, answer.text.c_str());
          webkit_script_message_reply_return_value(reply, value);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
        g_application_release(self->application_);
      });
    });
    return TRUE;
  }
};

MethodChannel::MethodChannel(const app::MethodTable& methods, WorkerPool& pool, GApplication* application)
    : methods_(methods), pool_(pool), application_(application) {}

void MethodChannel::Attach(WebKitUserContentManager* content, WebKitWebView* view) {
  view_ = view;
  g_signal_connect(content, "script-message-with-reply-received::quaylark", G_CALLBACK(MethodChannelAccess::OnMessage),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
}

void MethodChannel::Detach() { view_ = nullptr; }

void MethodChannel::Emit(std::string_view name, std::string json) {
  // Called on the session's threads, maybe under its lock: only hand on.
  PostToMain([this, name = std::string(name), json = std::move(json)] { deliver(name, json); });
}

void MethodChannel::deliver(const std::string& name, const std::string& json) {
  if (!view_) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(json.c_str()));
  // The names and the payload go as arguments, never spliced into the script.
  webkit_web_view_call_async_javascript_function(view_, "window.__quaylarkEvent?.(name, payload);", -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

}  // namespace qk::gtk
