#include "shell/gtk/ui_scheme.h"

#include <webkit/webkit.h>

#include <memory>

#include "app/thumb_endpoint.h"
#include "shell/assets.h"
#include "shell/gtk/answer_stream.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/worker_pool.h"

namespace qk::gtk {

namespace {

constexpr std::string_view kOrigin = "quaylark://app";

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return nullptr;
  }
}

// The web view takes the bare type and reads the character set from the
// header; a type with parameters would not be recognised (a style sheet
// would be dropped).
void setType(WebKitURISchemeResponse* response, SoupMessageHeaders* headers, std::string_view type) {
  std::string full(type);
  soup_message_headers_replace(headers, "Content-Type", full.c_str());
  std::string bare(type.substr(0, type.find(';')));
  while (!bare.empty() && bare.back() == ' ') bare.pop_back();
  webkit_uri_scheme_response_set_content_type(response, bare.c_str());
}

// Hands the answer to the web view; main thread only.
void finish(WebKitURISchemeRequest* request, app::HttpAnswer answer) {
  GInputStream* stream;
  gint64 length;
  std::string type = "application/octet-stream";
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (name == "Content-Type")
      type = value;
    else
      soup_message_headers_replace(headers, name.c_str(), value.c_str());
  }
  if (answer.stream) {
    stream = NewAnswerStream(std::move(answer.stream));
    length = -1;
  } else {
    length = static_cast<gint64>(answer.body.size());
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), reasonPhrase(answer.status));
  setType(response, headers, type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serveFile(WebKitURISchemeRequest* request, const shell::EmbeddedFile& f) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : shell::UiFileHeaders(f)) {
    soup_message_headers_replace(headers, std::string(name).c_str(), std::string(value).c_str());
  }
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  // The table lives as long as the program: no copy.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(f.bytes.data(), static_cast<gssize>(f.bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(f.bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  setType(response, headers, f.contentType);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

struct SchemeData {
  const ThumbHandler* thumbs;
  WorkerPool* pool;
  Context life;
};

// A thumbnail request under way. The web view holds its request while it
// still wants the answer and drops it when it gives up on it (a stop, a
// reload, the window closing); only a weak reference is kept here, so that
// drop is seen, and it cancels what is being done for the request. Main
// thread only, but for the context.
struct PendingThumb {
  explicit PendingThumb(const Context& life) : ctx(WithCancel(life)) {}
  ~PendingThumb() { g_weak_ref_clear(&request); }
  GWeakRef request{};
  std::pair<Context, Canceler> ctx;
};

// The weak reference's notice that the web view dropped the request.
void abandoned(gpointer watch, GObject*) {
  auto* pending = static_cast<std::shared_ptr<PendingThumb>*>(watch);
  (*pending)->ctx.second();
  delete pending;
}

void onRequest(WebKitURISchemeRequest* request, gpointer data) {
  const auto* d = static_cast<const SchemeData*>(data);
  auto target = SplitUiUri(webkit_uri_scheme_request_get_uri(request));
  if (!target) return finish(request, app::NotFoundAnswer());
  if (const shell::EmbeddedFile* f = shell::FindUiFile(target->path)) return serveFile(request, *f);
  if (!d->thumbs || !*d->thumbs) return finish(request, app::NotFoundAnswer());
  auto pending = std::make_shared<PendingThumb>(d->life);
  g_weak_ref_init(&pending->request, request);
  auto* watch = new std::shared_ptr<PendingThumb>(pending);
  g_object_weak_ref(G_OBJECT(request), abandoned, watch);
  // A thumbnail may have to come from the phone: never on the main loop.
  d->pool->Push([pending, watch, thumbs = d->thumbs, t = std::move(*target)]() mutable {
    app::HttpAnswer answer = (*thumbs)(pending->ctx.first, t.path, t.query);
    PostToMain([pending, watch, answer = std::move(answer)]() mutable {
      auto* still = static_cast<WebKitURISchemeRequest*>(g_weak_ref_get(&pending->request));
      // Dropped meanwhile: nobody wants the answer, which goes (a stream
      // with it, closing the phone's answer).
      if (!still) return;
      g_object_weak_unref(G_OBJECT(still), abandoned, watch);
      delete watch;
      // A streamed body goes on under the request's context; the web view
      // closes the stream if it gives up on it now.
      finish(still, std::move(answer));
      g_object_unref(still);
    });
  });
}

}  // namespace

std::optional<UiTarget> SplitUiUri(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kOrigin.size());
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;  // another host
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  return UiTarget{path.empty() ? std::string("/") : std::string(path), std::string(query)};
}

void RegisterUiScheme(WebKitWebContext* ctx, const ThumbHandler* thumbs, WorkerPool* pool, const Context& life) {
  webkit_web_context_register_uri_scheme(ctx, kUiScheme, onRequest, new SchemeData{thumbs, pool, life},
                                         [](gpointer d) { delete static_cast<SchemeData*>(d); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, kUiScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kUiScheme);
}

}  // namespace qk::gtk
