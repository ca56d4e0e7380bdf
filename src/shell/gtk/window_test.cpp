// The desktop window itself, under a virtual display inside the network rig
// (under_display.sh, tests/rig): the real quaylark and quaylark-probe, its
// window driven through standard input.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include <array>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/store.h"
#include "support/child_process.h"
#include "tests/rig/rig_env.h"

namespace qk::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// A run of quaylark or quaylark-probe with its own settings and home folder
// (through the XDG variables the program reads), driven through its
// standard streams.
class Program : public test::ChildProcess {
 public:
  using ChildProcess::ChildProcess;

  // Waits for the happening named event, also among those that came while
  // an answer was awaited.
  Json WaitEvent(const std::string& event, std::chrono::seconds limit = 60s) {
    for (auto it = aside_.begin(); it != aside_.end(); ++it) {
      if (it->value("event", "") == event) {
        Json j = std::move(*it);
        aside_.erase(it);
        return j;
      }
    }
    for (std::string line; !(line = Line(limit)).empty();) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == event) return j;
    }
    return {};
  }

  // Sends a command and gives its answer; happenings meanwhile are kept aside.
  Json Ask(Json cmd, std::chrono::seconds limit = 120s) {
    cmd["id"] = ++asked_;
    std::string text = cmd.dump() + "\n";
    if (!Write(text)) return {};
    for (std::string line; !(line = Line(limit)).empty();) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == asked_) return j;
      if (j.is_object() && j.contains("event")) aside_.push_back(std::move(j));
    }
    return {};
  }
  // Runs an async function body in the page; its value, or the failure's text as {"error": …}.
  Json Js(const std::string& body) {
    Json a = Ask({{"js", body}});
    if (!a.is_object() || !a.value("ok", false)) return Json{{"error", a.value("error", Json("no answer")).dump()}};
    return a["value"];
  }

 private:
  int asked_ = 0;
  std::vector<Json> aside_;
};

// The desktop's services on the test's session bus, as a desktop session has
// them: the session manager (inhibitions), the notification server and the
// file manager. Each call is written down as JSON.
class FakeDesktop {
 public:
  FakeDesktop() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return owned_ == kNames.size() || failed_; });
  }
  ~FakeDesktop() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool Up() const { return !failed_; }

  // Waits for a call that match accepts, up to limit; null when none came.
  Json WaitFor(const std::function<bool(const Json&)>& match, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mu_);
    Json found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& c : calls_) {
        if (match(c)) {
          found = c;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Json> Calls(const std::string& method) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& c : calls_) {
      if (c["method"] == method) out.push_back(c);
    }
    return out;
  }
  // Gives up a name, as a desktop without that service.
  void Leave(const char* name) {
    std::promise<void> done;
    auto* job = new std::pair<FakeDesktop*, std::pair<std::string, std::promise<void>*>>(this, {name, &done});
    g_main_context_invoke(
        ctx_,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<std::pair<FakeDesktop*, std::pair<std::string, std::promise<void>*>>*>(data);
          g_dbus_connection_call_sync(
              j->first->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
              g_variant_new("(s)", j->second.first.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
          j->second.second->set_value();
          delete j;
          return G_SOURCE_REMOVE;
        },
        job);
    done.get_future().wait();
  }

 private:
  static constexpr std::array<const char*, 3> kNames = {"org.gnome.SessionManager", "org.freedesktop.Notifications",
                                                        "org.freedesktop.FileManager1"};
  static constexpr const char* kXml =
      "<node>"
      "<interface name='org.gnome.SessionManager'>"
      "<method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='u' direction='out'/></method>"
      "<method name='Uninhibit'><arg type='u' direction='in'/></method>"
      "<method name='IsInhibited'><arg type='u' direction='in'/><arg type='b' direction='out'/></method>"
      "</interface>"
      "<interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface>"
      "<interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "</interface>"
      "</node>";

  static void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                     GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<FakeDesktop*>(data);
    Json c = {{"method", method}};
    GVariant* reply = nullptr;
    std::string_view m = method;
    if (m == "Inhibit") {
      const char *app, *reason;
      guint32 xid, flags;
      g_variant_get(params, "(&su&su)", &app, &xid, &reason, &flags);
      c.update({{"app", app}, {"reason", reason}, {"flags", flags}, {"cookie", ++self->cookie_}});
      reply = g_variant_new("(u)", self->cookie_);
    } else if (m == "Uninhibit") {
      guint32 cookie;
      g_variant_get(params, "(u)", &cookie);
      c["cookie"] = cookie;
    } else if (m == "IsInhibited") {
      reply = g_variant_new("(b)", FALSE);
    } else if (m == "Notify") {
      const char *app, *icon, *summary, *body;
      guint32 replaces;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      c.update({{"summary", summary}, {"body", body}});
      reply = g_variant_new("(u)", ++self->cookie_);
    } else if (m == "GetCapabilities") {
      const char* caps[] = {"body", nullptr};
      reply = g_variant_new("(^as)", caps);
    } else if (m == "GetServerInformation") {
      reply = g_variant_new("(ssss)", "fake", "quaylark tests", "1", "1.2");
    } else if (m == "ShowItems") {
      GVariantIter* it;
      const char* startup;
      g_variant_get(params, "(as&s)", &it, &startup);
      Json uris = Json::array();
      for (const char* u; g_variant_iter_next(it, "&s", &u);) uris.push_back(u);
      g_variant_iter_free(it);
      c["uris"] = uris;
    }
    g_dbus_method_invocation_return_value(call, reply);
    std::lock_guard lock(self->mu_);
    self->calls_.push_back(std::move(c));
    self->changed_.notify_all();
  }

  void run() {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = address ? g_dbus_connection_new_for_address_sync(
                         address,
                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, nullptr)
                   : nullptr;
    g_free(address);
    GDBusNodeInfo* node = bus_ ? g_dbus_node_info_new_for_xml(kXml, nullptr) : nullptr;
    static const GDBusInterfaceVTable kVtable = {onCall, nullptr, nullptr, {}};
    const char* paths[] = {"/org/gnome/SessionManager", "/org/freedesktop/Notifications",
                           "/org/freedesktop/FileManager1"};
    for (size_t i = 0; node && i < kNames.size(); ++i) {
      g_dbus_connection_register_object(bus_, paths[i], node->interfaces[i], &kVtable, this, nullptr, nullptr);
      g_bus_own_name_on_connection(
          bus_, kNames[i], G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const char*, gpointer data) {
            auto* self = static_cast<FakeDesktop*>(data);
            std::lock_guard lock(self->mu_);
            ++self->owned_;
            self->changed_.notify_all();
          },
          [](GDBusConnection*, const char*, gpointer data) {
            auto* self = static_cast<FakeDesktop*>(data);
            std::lock_guard lock(self->mu_);
            if (self->owned_ < kNames.size()) self->failed_ = true;
            self->changed_.notify_all();
          },
          this, nullptr);
    }
    if (!node) {
      std::lock_guard lock(mu_);
      failed_ = true;
      changed_.notify_all();
    }
    g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Json> calls_;
  size_t owned_ = 0;
  bool failed_ = false;
  guint32 cookie_ = 0;
};

// Calls a bound method through the page's own channel; the result's JSON, or
// {"failed": text}.
std::string callJs(const std::string& method, const Json& args) {
  return "try { const a = await window.webkit.messageHandlers.quaylark.postMessage(JSON.stringify({method: " +
         Json(method).dump() + ", args: " + args.dump() +
         "})); return JSON.parse(a); } catch (e) { return {failed: e instanceof Error ? e.message : String(e)}; }";
}

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = rig::Current();
    if (!r) GTEST_SKIP() << r.error();
    rig_ = *r;
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under under_display.sh";
    std::string tmpl = (fs::temp_directory_path() / "qk-desktop-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root_ = tmpl;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "dest");
    env_ = {"XDG_CONFIG_HOME=" + (root_ / "config").string(), "HOME=" + (root_ / "home").string(),
            "XDG_DATA_HOME=" + (root_ / "data").string()};
  }
  void TearDown() override {
    // The rig's phone serves every test: what one test made it do ends with it.
    if (!rig_.dir.empty()) (void)rig::Control(rig_, 1, "/faults/clear", "{}");
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::unique_ptr<Program> startProbe() {
    auto p = std::make_unique<Program>(QK_PROBE_BINARY,
                                       std::vector<std::string>{"--choose-folder", (root_ / "dest").string()}, env_);
    return p;
  }

  // The page is up and its bridge has taken the window's transport.
  void ready(Program& w) {
    ASSERT_FALSE(w.WaitEvent("loaded").is_null());
    ASSERT_EQ(
        w.Js("for (let i = 0; i < 200 && !window.__quaylarkEvent; i++) await new Promise(r => setTimeout(r, 50)); "
             "window.__seen = []; const deliver = window.__quaylarkEvent; "
             "window.__quaylarkEvent = (n, p) => { window.__seen.push([n, JSON.parse(p)]); deliver(n, p); }; "
             "return true"),
        true);
  }

  // Pairs with phone 1, makes dest its folder and lists its library: the
  // phone's id and its items' ids, oldest first.
  std::pair<std::string, std::vector<std::string>> pairAndList(Program& w) {
    const rig::Phone& phone = rig_.phones[0];
    std::string key;
    for (const auto& p : w.Js(callJs("Discover", Json::array()))) {
      if (p.value("id", "") == phone.deviceId) key = p["key"];
    }
    if (key.empty()) return {};
    Json paired = w.Js(callJs("Pair", {key, phone.code}));
    if (!paired.contains("id")) return {};
    std::string id = paired["id"];
    w.Js(callJs("ChooseFolder", {id, ""}));
    w.WaitEvent("folder");
    if (!w.Js(callJs("Open", {id})).contains("phone")) return {};
    std::vector<std::string> ids;
    Json listed = w.Js(callJs("ListAssets", {id}));
    for (const auto& item : listed) ids.push_back(item["id"]);
    std::sort(ids.begin(), ids.end());
    return {id, ids};
  }

  // Waits for the page to have seen a transfer frame in one of the states;
  // gives the frame, null when none came.
  static Json seenTransfer(Program& w, const std::string& states) {
    return w.Js("for (let i = 0; i < 1200; i++) { const e = window.__seen.find(([n, p]) => n === 'transfer' && " +
                Json(states).dump() +
                ".split(',').includes(p.state)); if (e) { window.__seen = []; return e[1]; } "
                "await new Promise(r => setTimeout(r, 100)); } return null");
  }

  // Waits for the window's focus to be as asked.
  static bool activeBecomes(Program& w, bool active) {
    for (int i = 0; i < 600; ++i) {
      if (w.Ask({{"window", true}})["value"]["active"] == active) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  rig::Rig rig_;
  fs::path root_;
  std::vector<std::string> env_;
};

fs::path shotDir() {
  const char* d = std::getenv("QK_SCREENSHOTS");
  fs::path dir = d && *d ? fs::path(d) : fs::temp_directory_path() / "qk-screenshots";
  fs::create_directories(dir);
  return dir;
}

TEST_F(DesktopWindow, OpensTheInterfaceAndDoesTheWholeRoad) {
  auto w = startProbe();
  ASSERT_FALSE(w->WaitEvent("window").is_null());
  Json loaded = w->WaitEvent("loaded");
  ASSERT_FALSE(loaded.is_null());
  EXPECT_EQ(loaded["uri"], "quaylark://app/");

  Json facts = w->Ask({{"window", true}})["value"];
  EXPECT_EQ(facts["title"], "Quaylark");
  EXPECT_EQ(facts["width"], 1180);
  EXPECT_EQ(facts["height"], 760);
  EXPECT_EQ(facts["minWidth"], 960);
  EXPECT_EQ(facts["minHeight"], 640);

  // The page came from the custom scheme and its script and style sheet with it.
  // The bridge takes its transport with the page's first call, soon after the load.
  Json page = w->Js(
      "for (let i = 0; i < 100 && !window.__quaylarkEvent; i++) await new Promise(r => setTimeout(r, 50)); "
      "return {origin: location.origin, scripts: document.scripts.length, "
      "rules: [...document.styleSheets].reduce((n, s) => n + s.cssRules.length, 0), "
      "bridged: typeof window.__quaylarkEvent}");
  EXPECT_EQ(page["origin"], "quaylark://app") << page;
  EXPECT_GT(page["rules"].get<int>(), 10) << page;
  EXPECT_EQ(page["bridged"], "function") << page;  // the bridge took the desktop transport

  // An empty settings folder: no phones. Failures come back as their codes.
  EXPECT_EQ(w->Js(callJs("Phones", Json::array())), Json::array());
  EXPECT_EQ(w->Js(callJs("Forget", {"nope"})), (Json{{"failed", "unknown_phone"}}));
  EXPECT_EQ(w->Js(callJs("NoSuchMethod", Json::array())), (Json{{"failed", "bad_request"}}));
  EXPECT_EQ(w->Js(callJs("Forget", {1, 2})), (Json{{"failed", "bad_request"}}));

  // The home screen once the search has shown the phone, light and dark.
  EXPECT_EQ(w->Js("for (let i = 0; i < 300 && !document.body.innerText.includes('" + rig_.phones[0].name +
                  "'); i++) await new Promise(r => setTimeout(r, 100)); "
                  "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true"),
            true);
  fs::path shots = shotDir();
  EXPECT_TRUE(w->Ask({{"shot", (shots / "desktop-home-light.png").string()}})["ok"]);
  w->Ask({{"dark", true}});
  EXPECT_EQ(w->Js("for (let i = 0; i < 100 && !matchMedia('(prefers-color-scheme: dark)').matches; i++) "
                  "await new Promise(r => setTimeout(r, 50)); "
                  "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); "
                  "return matchMedia('(prefers-color-scheme: dark)').matches"),
            true);
  EXPECT_TRUE(w->Ask({{"shot", (shots / "desktop-home-dark.png").string()}})["ok"]);
  w->Ask({{"dark", false}});

  // Events the session sends reach the page's bridge, in order.
  w->Js(
      "window.__seen = []; const deliver = window.__quaylarkEvent; "
      "window.__quaylarkEvent = (n, p) => { window.__seen.push([n, JSON.parse(p)]); deliver(n, p); }; return true");

  const rig::Phone& phone = rig_.phones[0];
  Json found = w->Js(callJs("Discover", Json::array()));
  std::string key;
  for (const auto& p : found) {
    if (p.value("id", "") == phone.deviceId) key = p["key"];
  }
  ASSERT_FALSE(key.empty()) << found;
  Json paired = w->Js(callJs("Pair", {key, phone.code}));
  ASSERT_TRUE(paired.contains("id")) << paired;
  std::string id = paired["id"];
  EXPECT_EQ(w->Js(callJs("ChooseFolder", {id, ""})), (root_ / "dest").string());
  ASSERT_TRUE(w->Js(callJs("Open", {id})).contains("phone"));
  Json listed = w->Js(callJs("ListAssets", {id}));
  ASSERT_TRUE(listed.is_array() && !listed.empty()) << listed;
  Json ids = Json::array();
  for (const auto& item : listed) ids.push_back(item["id"]);
  EXPECT_EQ(w->Js(callJs("Start", {id, ids})), Json());
  Json ended = w->Js(
      "for (let i = 0; i < 1200; i++) { const e = window.__seen.find(([n, p]) => n === 'transfer' && p.state !== "
      "'running'); if (e) return e[1]; await new Promise(r => setTimeout(r, 100)); } return null");
  ASSERT_TRUE(ended.is_object()) << ended;
  EXPECT_EQ(ended["state"], "verified") << ended;
  EXPECT_EQ(ended["done"], ids.size());

  // Thumbnails come over the same scheme, streamed with their headers; any
  // other path is a plain 404.
  std::string asset = ids[0];
  Json thumb = w->Js("const r = await fetch('/thumb/' + encodeURIComponent(" + Json(id).dump() +
                     ") + '/' + encodeURIComponent(" + Json(asset).dump() +
                     ") + '?px=256'); const b = new Uint8Array(await r.arrayBuffer()); "
                     "return {status: r.status, type: r.headers.get('Content-Type'), cache: "
                     "r.headers.get('Cache-Control'), jpeg: b.length > 2 && b[0] === 0xff && b[1] === 0xd8}");
  EXPECT_EQ(thumb["status"], 200) << thumb;
  EXPECT_EQ(thumb["type"], "image/jpeg") << thumb;
  EXPECT_EQ(thumb["cache"], "private, max-age=3600") << thumb;
  EXPECT_EQ(thumb["jpeg"], true) << thumb;
  for (const std::string& path :
       std::vector<std::string>{"/thumb/" + id, "/thumbs/" + id + "/" + asset, "/nothing-here.js"}) {
    Json missing = w->Js("const r = await fetch(" + Json(path).dump() +
                         "); return {status: r.status, body: await r.text(), sniff: "
                         "r.headers.get('X-Content-Type-Options')}");
    EXPECT_EQ(missing["status"], 404) << path;
    EXPECT_EQ(missing["body"], "404 page not found\n") << path;
    EXPECT_EQ(missing["sniff"], "nosniff") << path;
  }

  // The page cannot be taken elsewhere.
  w->Js("location.href = 'https://example.com/'; await new Promise(r => setTimeout(r, 500)); return true");
  EXPECT_EQ(w->Ask({{"window", true}})["value"]["uri"], "quaylark://app/");

  w->Ask({{"close", true}});
  auto done = w->Wait();
  EXPECT_EQ(done.code, 0) << done.err;
}

// A thumbnail the page gives up on: the web view drops the request, which
// ends its fetch from the phone and frees the phone's connection for others.
TEST_F(DesktopWindow, AThumbnailThePageAbandonsReleasesItsPhoneConnection) {
  // Limits far beyond the test: only the page giving up can end them.
  Program w(QK_PROBE_BINARY, {"--choose-folder", (root_ / "dest").string(), "--thumb-limits", "600"}, env_);
  ASSERT_FALSE(w.WaitEvent("loaded").is_null());
  const rig::Phone& phone = rig_.phones[0];
  std::string key;
  for (const auto& p : w.Js(callJs("Discover", Json::array()))) {
    if (p.value("id", "") == phone.deviceId) key = p["key"];
  }
  ASSERT_FALSE(key.empty());
  Json paired = w.Js(callJs("Pair", {key, phone.code}));
  ASSERT_TRUE(paired.contains("id")) << paired;
  const std::string id = paired["id"];
  ASSERT_TRUE(w.Js(callJs("Open", {id})).contains("phone"));
  Json listed = w.Js(callJs("ListAssets", {id}));
  ASSERT_TRUE(listed.is_array() && listed.size() >= 2) << listed;
  const std::string held = listed[0]["id"], other = listed[1]["id"];
  auto url = [&](const std::string& asset) { return Json("/thumb/" + id + "/" + asset + "?px=").dump(); };
  // The phone's requests for the held thumbnail that it still holds.
  auto holding = [&] {
    auto seen = rig::Control(rig_, 1, "/seen");
    if (!seen) return -1;
    int n = 0;
    const Json all = Json::parse(*seen, nullptr, false);
    if (!all.is_object()) return -1;
    for (const auto& r : all["requests"]) {
      n += r["path"] == "/v1/assets/" + held + "/thumb" && r.value("stalled", false) && !r.value("complete", false);
    }
    return n;
  };

  ASSERT_TRUE(rig::Control(rig_, 1, "/faults", Json{{"thumbStall", {{"id", held}}}}.dump()));
  // As many as the phone's connections, then the page gives up on them.
  // (Each at a size of its own: the web view would make one request of
  // several for the same address.)
  w.Js(
      "window.__gaveUp = []; for (let i = 0; i < 4; i++) { const c = new AbortController(); "
      "window.__gaveUp.push(c); fetch(" +
      url(held) +
      " + (64 + i), {signal: c.signal}).catch(() => {}); } "
      "return true");
  for (auto giveUp = std::chrono::steady_clock::now() + 60s;
       holding() < 4 && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(holding(), 4);
  w.Js("window.__gaveUp.forEach((c) => c.abort()); return true");
  // Another thumbnail comes while the phone still holds all four.
  Json got = w.Js("const r = await fetch(" + url(other) + " + 64); return r.status");
  EXPECT_EQ(got, 200);
  EXPECT_EQ(holding(), 4);
  ASSERT_TRUE(rig::Control(rig_, 1, "/faults/clear", "{}"));

  w.Ask({{"close", true}});
  EXPECT_EQ(w.Wait().code, 0);
}

TEST_F(DesktopWindow, ASecondStartBringsTheFirstForward) {
  auto first = startProbe();
  ASSERT_FALSE(first->WaitEvent("activate").is_null());
  ASSERT_FALSE(first->WaitEvent("loaded").is_null());

  // A start that ends before its request has left would be lost only now
  // and then: a few starts, each of which must arrive.
  for (int start = 0; start < 3; ++start) {
    Program second(QK_DESKTOP_BINARY, {}, env_);
    auto ended = second.Wait();
    EXPECT_EQ(ended.code, 0) << ended.err;
    Json again = first->WaitEvent("activate");
    ASSERT_FALSE(again.is_null()) << "start " << start;
    EXPECT_EQ(again["windows"], 1);
  }
  EXPECT_EQ(first->Ask({{"window", true}})["value"]["windows"], 1);
  // Ctrl-C or SIGTERM closes the window as a person would: a clean end.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait().code, 0);
}

TEST_F(DesktopWindow, StartFailuresSayWhyAndEndNonZero) {
  {
    // Another program holds the settings folder (seen without the session
    // bus, where the unique name cannot help).
    auto held = store::Store::Open((root_ / "config" / "Quaylark").string(), {.exclusive = true});
    ASSERT_TRUE(held) << held.error().Text();
    auto env = env_;
    env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    Program p(QK_DESKTOP_BINARY, {}, env);
    auto ended = p.Wait();
    EXPECT_EQ(ended.code, 1);
    EXPECT_TRUE(ended.err.starts_with("Error: " + store::ErrFolderInUse.Text())) << ended.err;
    EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
  }
  {
    auto env = env_;
    env.push_back("DISPLAY=");
    env.push_back("WAYLAND_DISPLAY=");
    Program p(QK_DESKTOP_BINARY, {}, env);
    auto ended = p.Wait();
    EXPECT_EQ(ended.code, 1);
    EXPECT_TRUE(ended.err.starts_with("Error: cannot open a display")) << ended.err;
  }
}

// The folder dialog opens in the Pictures folder as the desktop names it,
// here a translated one.
TEST_F(DesktopWindow, TheFolderDialogOpensInTheDesktopsPicturesFolder) {
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  auto w = startProbe();
  ready(*w);
  EXPECT_EQ(w->Js(callJs("ChooseFolder", {"no-such-phone", ""})), (Json{{"failed", "unknown_phone"}}));
  Json asked = w->WaitEvent("folder");
  EXPECT_EQ(asked["start"], (root_ / "home" / "Bilder").string()) << asked;
  w->Ask({{"close", true}});
  EXPECT_EQ(w->Wait().code, 0);
}

// While a transfer runs, suspend and logout are inhibited, until it ends. A
// job that ends in front of the person sends no notification; one that ends
// while another window has the focus says how it ended.
TEST_F(DesktopWindow, KeepsTheLaptopAwakeDuringAJobAndTellsItsEndWhenLookedAway) {
  FakeDesktop desktop;
  ASSERT_TRUE(desktop.Up());
  auto w = startProbe();
  ready(*w);
  auto [id, ids] = pairAndList(*w);
  ASSERT_GE(ids.size(), 3u);
  ASSERT_TRUE(activeBecomes(*w, true)) << "the window never took the focus";
  auto method = [](const char* m, guint32 cookie = 0) {
    return [m, cookie](const Json& c) { return c["method"] == m && (cookie == 0 || c["cookie"] == cookie); };
  };

  // The phone holds each download after its first KiB until told.
  ASSERT_TRUE(rig::Control(rig_, 1, "/faults", R"({"stall": {"after": 1024}})"));
  EXPECT_EQ(w->Js(callJs("Start", {id, {ids[0]}})), Json());
  Json first = desktop.WaitFor(method("Inhibit"));
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["app"], "org.quaylark.Quaylark");
  EXPECT_EQ(first["flags"], 1 | 4) << "logout and suspend";
  EXPECT_NE(first["reason"].get<std::string>().find("moving photos"), std::string::npos) << first;
  EXPECT_TRUE(desktop.Calls("Uninhibit").empty()) << "released while the phone still holds the download";
  ASSERT_TRUE(rig::Control(rig_, 1, "/faults", R"({"stall": null})"));
  EXPECT_EQ(seenTransfer(*w, "verified,failed,paused")["state"], "verified");
  EXPECT_FALSE(desktop.WaitFor(method("Uninhibit", first["cookie"])).is_null());

  ASSERT_TRUE(rig::Control(rig_, 1, "/faults", R"({"stall": {"after": 1024}})"));
  EXPECT_EQ(w->Js(callJs("Start", {id, {ids[1], ids[2]}})), Json());
  Json second =
      desktop.WaitFor([&](const Json& c) { return c["method"] == "Inhibit" && c["cookie"] != first["cookie"]; });
  ASSERT_FALSE(second.is_null());
  w->Ask({{"elsewhere", true}});
  ASSERT_TRUE(activeBecomes(*w, false)) << "the other window never took the focus";
  ASSERT_TRUE(rig::Control(rig_, 1, "/faults", R"({"stall": null})"));
  Json note = desktop.WaitFor(method("Notify"));
  ASSERT_FALSE(note.is_null());
  EXPECT_EQ(note["summary"], "2 photos safe on this laptop");
  EXPECT_EQ(note["body"], "Every copy matched your phone's own SHA-256.");
  EXPECT_FALSE(desktop.WaitFor(method("Uninhibit", second["cookie"])).is_null());
  // The first job, which ended in front of the person, told nobody.
  EXPECT_EQ(desktop.Calls("Notify").size(), 1u);

  w->Ask({{"focus", true}});
  w->Ask({{"close", true}});
  EXPECT_EQ(w->Wait().code, 0);
}

// Closing the window while a transfer runs asks first, in the page: "keep"
// keeps the window and the transfer; "stop and close" ends both. The
// transfer, still held by the phone, stops while the program ends.
TEST_F(DesktopWindow, ClosingDuringATransferAsksFirst) {
  auto w = startProbe();
  ready(*w);
  auto [id, ids] = pairAndList(*w);
  ASSERT_FALSE(ids.empty());
  ASSERT_TRUE(rig::Control(rig_, 1, "/faults", R"({"stall": {"after": 1024}})"));
  EXPECT_EQ(w->Js(callJs("Start", {id, ids})), Json());
  ASSERT_EQ(seenTransfer(*w, "running")["state"], "running");

  const std::string asked =
      "for (let i = 0; i < 600 && !document.querySelector('[role=dialog]'); i++) await new Promise(r => setTimeout(r, "
      "50)); return document.querySelector('[role=dialog]')?.textContent ?? null";
  auto press = [&](const std::string& label) {
    return w->Js(
        "const b = [...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent === " +
        Json(label).dump() +
        "); if (!b) return false; b.click(); for (let i = 0; i < 600 && "
        "document.querySelector('[role=dialog]'); i++) await new Promise(r => setTimeout(r, 50)); return true");
  };
  w->Ask({{"close", true}});
  Json question = w->Js(asked);
  ASSERT_TRUE(question.is_string()) << question;
  EXPECT_NE(question.get<std::string>().find("Stop and close Quaylark?"), std::string::npos) << question;
  EXPECT_NE(question.get<std::string>().find("Photos are still moving."), std::string::npos) << question;
  w->Js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true");
  EXPECT_TRUE(w->Ask({{"shot", (shotDir() / "desktop-close-question.png").string()}})["ok"]);
  EXPECT_EQ(w->Ask({{"window", true}})["value"]["windows"], 1);

  EXPECT_EQ(press("Keep Quaylark open"), true);
  EXPECT_EQ(w->Ask({{"window", true}})["value"]["windows"], 1);
  EXPECT_EQ(w->Js(callJs("Progress", Json::array()))["state"], "running");

  w->Ask({{"close", true}});
  ASSERT_TRUE(w->Js(asked).is_string());
  // The window goes with the click: the script does not wait for it.
  EXPECT_EQ(w->Js("const b = [...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent === "
                  "'Stop and close'); setTimeout(() => b?.click(), 0); return Boolean(b)"),
            true);
  auto done = w->Wait();
  EXPECT_EQ(done.code, 0) << done.err;
}

// A copy is shown in its folder by the file manager; with none on the bus,
// the folder opens with the desktop's application for folders.
TEST_F(DesktopWindow, ACopyIsShownInItsFolder) {
  FakeDesktop desktop;
  ASSERT_TRUE(desktop.Up());
  // The desktop's application for folders writes down what it was given.
  const fs::path opened = root_ / "opened.txt", opener = root_ / "open-folder.sh";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  fs::create_directories(root_ / "data" / "applications");
  std::ofstream(root_ / "data" / "applications" / "qk-folders.desktop")
      << "[Desktop Entry]\nType=Application\nName=Folders\nExec=" << opener.string()
      << " %u\nMimeType=inode/directory;\n";
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "mimeapps.list") << "[Default Applications]\ninode/directory=qk-folders.desktop\n";

  auto w = startProbe();
  ready(*w);
  auto [id, ids] = pairAndList(*w);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(w->Js(callJs("Start", {id, {ids[0]}})), Json());
  ASSERT_EQ(seenTransfer(*w, "verified,failed,paused")["state"], "verified");

  EXPECT_EQ(w->Js(callJs("ShowPhoto", {id, ids[0]})), Json());
  Json shown = desktop.WaitFor([](const Json& c) { return c["method"] == "ShowItems"; });
  ASSERT_EQ(shown["uris"].size(), 1u) << shown;
  const std::string uri = shown["uris"][0];
  const std::string destUri = "file://" + (root_ / "dest").string() + "/";
  ASSERT_TRUE(uri.starts_with(destUri)) << uri;
  EXPECT_TRUE(fs::is_regular_file(root_ / "dest" / uri.substr(destUri.size()))) << uri;

  desktop.Leave("org.freedesktop.FileManager1");
  EXPECT_EQ(w->Js(callJs("ShowPhoto", {id, ids[0]})), Json());
  std::string got;
  for (int i = 0; i < 600 && got.empty(); ++i) {
    std::ifstream in(opened);
    std::getline(in, got);
    if (got.empty()) std::this_thread::sleep_for(100ms);
  }
  // GIO hands a local folder to an application as its path.
  EXPECT_EQ(got, (root_ / "dest" / uri.substr(destUri.size())).parent_path().string()) << "the folder of " << uri;
  EXPECT_EQ(desktop.Calls("ShowItems").size(), 1u);
  w->Ask({{"close", true}});
  EXPECT_EQ(w->Wait().code, 0);
}

}  // namespace
}  // namespace qk::gtk
