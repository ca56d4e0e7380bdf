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

  // Waits for the happening named event; the lines before it are kept aside.
  Json WaitEvent(const std::string& event, std::chrono::seconds limit = 60s) {
    for (std::string line; !(line = Line(limit)).empty();) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == event) return j;
    }
    return {};
  }

  // Sends a command and gives its answer.
  Json Ask(Json cmd, std::chrono::seconds limit = 120s) {
    cmd["id"] = ++asked_;
    std::string text = cmd.dump() + "\n";
    if (!Write(text)) return {};
    for (std::string line; !(line = Line(limit)).empty();) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == asked_) return j;
    }
    return {};
  }
  // Runs an async function body in the page; its value, or the failure's text as {"error": …}.
  Json Js(const std::string& body) {
    Json a = Ask({{"js", body}});
    if (!a.value("ok", false)) return Json{{"error", a.value("error", Json("no answer")).dump()}};
    return a["value"];
  }

 private:
  int asked_ = 0;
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
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::unique_ptr<Program> startProbe() {
    auto p = std::make_unique<Program>(QK_PROBE_BINARY,
                                       std::vector<std::string>{"--choose-folder", (root_ / "dest").string()}, env_);
    return p;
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

}  // namespace
}  // namespace qk::gtk
