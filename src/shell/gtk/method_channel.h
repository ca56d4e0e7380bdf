// The page's calls and events over the web view's script message channel.
// The page posts {"method": name, "args": [...]} as a JSON text to the
// handler "quaylark" and gets a promise; each call runs on a worker thread of
// its own and its answer, the result's JSON text or the failure's text, goes
// back on the main thread. Events reach the page's bridge through
// window.__quaylarkEvent(name, payloadJson).
#pragma once

#include <string>
#include <string_view>

#include "app/method_table.h"

typedef struct _GApplication GApplication;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace qk::gtk {

class WorkerPool;

inline constexpr const char* kMessageHandler = "quaylark";

class MethodChannel {
 public:
  // The application is held while a call runs, so closing the window waits
  // for the answers before the App shuts down. Everything given must outlive
  // the channel's use.
  MethodChannel(const app::MethodTable& methods, WorkerPool& pool, GApplication* application);
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  // Registers the handler on the view's content manager; main thread.
  void Attach(WebKitUserContentManager* content, WebKitWebView* view);
  // The view is going: events from now on are dropped. Main thread.
  void Detach();

  // Sends one event to the page; from any thread, without waiting.
  void Emit(std::string_view name, std::string json);

 private:
  friend struct MethodChannelAccess;
  void deliver(const std::string& name, const std::string& json);

  const app::MethodTable& methods_;
  WorkerPool& pool_;
  GApplication* application_;
  WebKitWebView* view_ = nullptr;  // main thread only
};

}  // namespace qk::gtk
