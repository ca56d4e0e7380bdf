// Thumbnails served from the laptop's cache through quaylark-web: requests per
// second and latency with 8 concurrent clients (wrk), against the phone
// simulator on loopback.
//
// The road: pair a simulated phone, move its whole library (which keeps every
// verified asset's thumbnail), then start quaylark-web again on the same
// settings folder without opening the phone, so every thumbnail comes from the
// cache on disk.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "support/phone_sim.h"
#include "support/web_process.h"

namespace fs = std::filesystem;
using namespace qk;
using namespace qk::web::testing;

namespace {

// Bad arguments exit with 2. Setup failures exit with 1, and success or a missing wrk exits with
// 0.
int usage() {
  fmt::print(stderr, "usage: web_thumbs [--items N] [--seconds S] [--connections C]\n");
  return 2;
}

// An empty result means either no output or a failed popen, and the wrk check below treats both as
// "not installed".
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

// Flags are read in pairs, so a last flag without a value is ignored; atoi turns a non-numeric
// value into 0.
int main(int argc, char** argv) {
  int items = 40, seconds = 10, connections = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--items")
      items = std::atoi(argv[i + 1]);
    else if (a == "--seconds")
      seconds = std::atoi(argv[i + 1]);
    else if (a == "--connections")
      connections = std::atoi(argv[i + 1]);
    else
      return usage();
  }
  // A value already in the environment wins; the build-time default is only a fallback.
  if (!std::getenv("QK_SOURCE_DIR")) ::setenv("QK_SOURCE_DIR", QK_SOURCE_DIR_DEFAULT, 1);
  // Exiting with 0 skips the benchmark instead of failing it when wrk is absent.
  if (run("command -v wrk").empty()) {
    fmt::print("web_thumbs: wrk is not installed (scripts/deps.sh installs it)\n");
    return 0;
  }

  // mkdtemp replaces the trailing XXXXXX in place, which is why the writable data() of the string
  // is passed.
  std::string tmpl = (fs::temp_directory_path() / "qk-web-thumbs-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path root = tmpl, settings = root / "settings", dest = root / "dest";
  fs::create_directories(dest);
  // The simulator gets a sample library of items assets and the pairing code that Pair sends
  // below.
  auto sim = test::Sim::Start({"--sample", std::to_string(items), "--code", "7K3MXQ9P"});
  if (!sim) {
    fmt::print(stderr, "web_thumbs: the simulator did not start: {}\n", sim.error().Text());
    return 1;
  }

  std::string id;
  std::vector<std::string> assets;
  {
    // This server's lifetime ends at the closing brace, before the second server opens the same
    // settings folder.
    WebProcess web({"--settings", settings.string(), "--choose-folder", dest.string()});
    WebClient c(web.Link());
    c.FollowEvents();
    // AddAddress yields the key Pair needs, and the paired id names the phone in every later call
    // and thumbnail URL.
    auto added = c.Call("AddAddress", {(*sim)->Addr()});
    auto paired = c.Call("Pair", {added.body["key"], "7K3MXQ9P"});
    id = paired.body.value("id", "");
    c.Call("ChooseFolder", {id, ""});
    c.Call("Open", {id});
    auto listed = c.Call("ListAssets", {id});
    // Every listed asset is moved, and the same ids later build the thumbnail URLs.
    for (const auto& item : listed.body) assets.push_back(item["id"]);
    c.Call("Start", {id, assets});
    // Waits until any transfer event reports a state other than running, so a stopped transfer
    // ends the wait as well.
    c.WaitEvents([](const auto& evs) {
      for (const auto& [name, ev] : evs) {
        if (name == "transfer" && ev["state"] != "running") return true;
      }
      return false;
    });
    // The thumbnail worker keeps them in the background: wait for all.
    for (int i = 0; i < 600; ++i) {
      // Polls up to 600 times at 100 ms (about a minute) for at least one .jpg per asset, then
      // goes on anyway.
      size_t n = 0;
      if (fs::exists(settings / "thumbs")) {
        for (auto& e : fs::recursive_directory_iterator(settings / "thumbs")) n += e.path().extension() == ".jpg";
      }
      if (n >= assets.size()) break;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Started without opening the phone, so thumbnails can only come from the cache on disk.
  WebProcess web({"--settings", settings.string()});
  WebClient c(web.Link());
  fs::path script = root / "thumbs.lua";
  {
    std::ofstream lua(script);
    lua << "paths = {\n";
    // One 256 px URL per asset, written into a Lua table that wrk's request hook reads.
    for (const auto& a : assets) lua << "  \"" << c.ThumbUrl("/thumb/" + id + "/" + a + "?px=256") << "\",\n";
    // i cycles through 1..#paths; with 40 paths the requests go 1, 2, …, 40, 1, spreading load
    // over every cached thumbnail.
    lua << "}\ni = 0\nrequest = function()\n  i = i % #paths + 1\n  return wrk.format(\"GET\", paths[i])\nend\n";
  }
  // One request made before the run reports a thumbnail's size and status; a failed request prints
  // 0 bytes and status 0.
  auto probe = c.Http().Get(c.ThumbUrl("/thumb/" + id + "/" + assets.at(0) + "?px=256").c_str());
  size_t bytes = probe ? probe->body.size() : 0;
  fmt::print("web_thumbs: {} cached thumbnails (first {} bytes, status {}), {} connections, {} s\n", assets.size(),
             bytes, probe ? probe->status : 0, connections, seconds);
  // The server's token goes in a bearer header, and stderr is merged so wrk's errors appear in the
  // printed output.
  std::string out =
      run(fmt::format("wrk -t2 -c{} -d{}s --latency -H 'Authorization: Bearer {}' -s {} http://127.0.0.1:{} 2>&1",
                      connections, seconds, c.Token(), script.string(), c.Port()));
  fmt::print("{}", out);
  web.Stop();
  fs::remove_all(root);
  return 0;
}
