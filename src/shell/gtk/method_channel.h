// The page's calls and events over the web view's script message channel.
// The page posts {"method": name, "args": [...]} as a JSON text to the
// handler "quaylark" and gets a promise; each call runs on a worker thread of
// its own and its answer, the result's JSON text or the failure's text, goes
// back on the main thread. Events reach the page's bridge through
// window.__quaylarkEvent(name, payloadJson), in batches, one batch in the
// page at a time; while the page is behind they wait in an EventQueue, which
// keeps them few.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/method_table.h"
#include "shell/gtk/event_queue.h"

typedef struct _GApplication GApplication;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace qk::gtk {

class WorkerPool;

inline constexpr const char* kMessageHandler = "quaylark";

// What a call gave: the result's JSON text, or the failure's text.
struct Answer {
  bool ok = false;
  std::string text;
};

class MethodChannel {
 public:
  // Where the events go. The emitters hold it, not the channel: an event
  // sent while the channel is already gone (the session's last ones, as it
  // is destroyed) is dropped and counted, never sent to freed memory.
  class Events : public std::enable_shared_from_this<Events> {
   public:
    // From any thread, without waiting.
    void Emit(std::string_view name, std::string json);
    // Events that found no page, the channel gone or the view detached.
    size_t Dropped() const { return dropped_.load(); }

   private:
    friend class MethodChannel;
    void deliver();  // main thread

    EventQueue queue_;
    // Main thread only.
    WebKitWebView* view_ = nullptr;
    std::function<void(const EventQueue::Event&)> watch_{};
    std::atomic<size_t> dropped_ = 0;
  };

  // The application is held while a call runs, so closing the window waits
  // for the answers before the App shuts down. pool and application must
  // outlive the channel's use.
  MethodChannel(WorkerPool& pool, GApplication* application);
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  // The methods the page may call, looked up in order; each table must
  // outlive the channel. Before Attach.
  void Serve(const app::MethodTable* methods, const app::MethodTable* more = nullptr);
  // Told on the main thread when a call arrives and when its answer goes back.
  std::function<void(std::string_view method)> onCall{};
  std::function<void(std::string_view method, const app::Json& args, const Answer& answer)> onAnswer{};
  // Told on the main thread of every event as it goes to the page (after
  // folding; also when no page takes it).
  void Watch(std::function<void(const EventQueue::Event&)> watch);

  // Registers the handler on the view's content manager; main thread.
  void Attach(WebKitUserContentManager* content, WebKitWebView* view);
  // The view is going: events from now on are dropped. Main thread.
  void Detach();

  // What the App's emitter hands its events to.
  std::shared_ptr<Events> Sink() const { return events_; }

 private:
  friend struct MethodChannelAccess;
  const app::Method* find(std::string_view name) const;

  WorkerPool& pool_;
  GApplication* application_;
  const app::MethodTable* methods_ = nullptr;
  const app::MethodTable* more_ = nullptr;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

}  // namespace qk::gtk
