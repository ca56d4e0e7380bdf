// The page's own channel inside the web view: "quaylark://app/…" answers
// every built file from memory and hands every other path to the thumbnail
// endpoint on a worker thread, its answer streamed back with its status and
// headers. Nothing listens on a port.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/http_answer.h"
#include "base/context.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace qk::gtk {

class WorkerPool;

inline constexpr const char* kUiScheme = "quaylark";
inline constexpr const char* kPageUri = "quaylark://app/";

// The thumbnail endpoint: the request's context, the path as sent
// (percent-encoded) and the raw query.
using ThumbHandler = std::function<app::HttpAnswer(const Context& ctx, std::string_view path, std::string_view query)>;

// Registers the scheme on ctx, marked secure so the page is a secure context.
// thumbs runs on pool; both must outlive every request of the context. Each
// thumbnail request's context derives from life, and ends when the web view
// abandons the request (a stop, a reload, the window closing).
void RegisterUiScheme(WebKitWebContext* ctx, const ThumbHandler* thumbs, WorkerPool* pool, const Context& life);

// A request's address split into the path (still percent-encoded) and the
// raw query; none for an address outside quaylark://app.
struct UiTarget {
  std::string path;
  std::string query;
};
std::optional<UiTarget> SplitUiUri(std::string_view uri);

}  // namespace qk::gtk
