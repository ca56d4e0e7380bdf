// The whole road through quaylark-web over HTTP, against the phone simulator
// on loopback: the phone is added by its address (nothing here searches the
// network), paired, opened, listed, moved, freed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/app.h"
#include "shell/web/server.h"
#include "store/store.h"
#include "support/sim_test.h"
#include "support/web_process.h"

namespace qk::web::testing {
namespace {

namespace fs = std::filesystem;
using test::kSimCode;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The last "transfer" event, once the job is no longer running.
std::optional<Json> jobEnd(const WebClient::Events& evs) {
  for (auto it = evs.rbegin(); it != evs.rend(); ++it) {
    if (it->first != "transfer") continue;
    if (it->second["state"] == "running") return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

class WebRoadTest : public test::SimTest {
 protected:
  void SetUp() override {
    // The desktop's opener, replaced on PATH: it writes down what it was given.
    fs::create_directories(root_ / "bin");
    opened_ = root_ / "opened";
    std::ofstream(root_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened_.string() << "'\n";
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override {
    web_.reset();
    client_.reset();
    sim_.reset();
  }

  void startWeb() {
    web_ = std::make_unique<WebProcess>(
        std::vector<std::string>{"--port", "0", "--settings", (root_ / "settings").string(), "--choose-folder",
                                 dest_.string()},
        std::vector<std::string>{"PATH=" + (root_ / "bin").string() + ":" + std::getenv("PATH")});
    std::string link = web_->Link();
    ASSERT_TRUE(link.starts_with("http://127.0.0.1:")) << link;
    client_ = std::make_unique<WebClient>(link);
    client_->FollowEvents();
  }

  // Adds the simulator by address, pairs, chooses the folder, opens, lists.
  std::string pairOpenList() {
    auto added = client_->Call("AddAddress", {sim_->Addr()});
    EXPECT_EQ(added.status, 200) << added.body;
    auto paired = client_->Call("Pair", {added.body["key"], std::string(kSimCode)});
    EXPECT_EQ(paired.status, 200) << paired.body;
    std::string id = paired.body["id"];
    auto chosen = client_->Call("ChooseFolder", {id, ""});
    EXPECT_EQ(chosen.body, Json(dest_.string()));
    auto opened = client_->Call("Open", {id});
    EXPECT_EQ(opened.status, 200) << opened.body;
    auto listed = client_->Call("ListAssets", {id});
    EXPECT_EQ(listed.status, 200) << listed.body;
    items_ = listed.body;
    return id;
  }

  // pairOpenList, then the first n items moved; the job must end verified.
  std::string pairOpenListMove(size_t n) {
    const std::string id = pairOpenList();
    EXPECT_EQ(client_->Call("Start", {id, ids(0, n)}).status, 200);
    EXPECT_TRUE(client_->WaitEvents([](const auto& evs) { return jobEnd(evs).has_value(); }));
    auto end = jobEnd(client_->Got());
    EXPECT_TRUE(end && (*end)["state"] == "verified") << (end ? end->dump() : "no end");
    return id;
  }

  std::vector<std::string> ids(size_t from, size_t to) const {
    std::vector<std::string> out;
    for (size_t i = from; i < to && i < items_.size(); ++i) out.push_back(items_[i]["id"]);
    return out;
  }

  fs::path root_{sandbox_.Root()}, dest_{sandbox_.Dir("dest")}, opened_;
  std::unique_ptr<WebProcess> web_;
  std::unique_ptr<WebClient> client_;
  Json items_;
};

TEST_F(WebRoadTest, PairOpenListThumbnailsMoveOpenAndFree) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--sample", "6"}));
  startWeb();

  auto none = client_->Call("Phones");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, Json::array());

  // Adding and pairing: the wrong code is the phone's refusal, as its code.
  auto added = client_->Call("AddAddress", {sim_->Addr()});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body["online"], true);
  EXPECT_EQ(added.body["paired"], false);
  auto wrong = client_->Call("Pair", {added.body["key"], "ABCDEFGH"});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.error(), "bad_code");
  auto paired = client_->Call("Pair", {added.body["key"], std::string(kSimCode)});
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string id = paired.body["id"];
  EXPECT_EQ(id, sim_->deviceId);
  // Every key of a phone, always, in the same order.
  std::vector<std::string> keys;
  for (auto& [k, v] : paired.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "id", "name", "model", "os", "host", "port", "transport", "usb",
                                            "paired", "online", "fpPrefix", "destination", "autoDelete", "keepMonths",
                                            "keepSince", "keepCutoff"}));

  auto chosen = client_->Call("ChooseFolder", {id, ""});
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.body, Json(dest_.string()));
  EXPECT_EQ(client_->Call("ChooseFolder", {"no-such-phone", ""}).error(), "unknown_phone");

  auto opened = client_->Call("Open", {id});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body["phone"]["destination"], dest_.string());
  EXPECT_TRUE(opened.body.contains("delete"));

  auto listed = client_->Call("ListAssets", {id});
  ASSERT_EQ(listed.status, 200) << listed.body;
  items_ = listed.body;
  ASSERT_EQ(items_.size(), 6u);
  for (const auto& item : items_) {
    EXPECT_EQ(item.size(), 9u);
    EXPECT_EQ(item["safe"], false);
    EXPECT_EQ(item["gone"], false);
  }
  auto summary = client_->Call("Summary", {id});
  ASSERT_EQ(summary.status, 200);
  EXPECT_EQ(summary.body["notSafe"]["id"], items_[0]["id"]);  // listed oldest first

  // Thumbnails come from the phone; anything else under /thumb/ is a 404.
  auto http = client_->Http();
  const std::string first = items_[0]["id"];
  auto thumb = http.Get(client_->ThumbUrl("/thumb/" + id + "/" + first + "?px=64").c_str());
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 200);
  EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_TRUE(thumb->body.starts_with("\xFF\xD8"));
  for (std::string path : {"/thumb/" + id + "/no-such-asset", "/thumb/" + id, "/thumb/other/" + first}) {
    auto r = http.Get(client_->ThumbUrl(path).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }

  // The keep window: out of range is refused, a valid one gives the phone.
  EXPECT_EQ(client_->Call("SetKeep", {id, 121, ""}).error(), "bad_request");
  auto kept = client_->Call("SetKeep", {id, 3, ""});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.body["keepMonths"], 3);
  EXPECT_EQ(kept.body["keepCutoff"].get<std::string>().size(), 10u);
  ASSERT_EQ(client_->Call("SetKeep", {id, 0, ""}).status, 200);

  // Nothing moved yet.
  EXPECT_EQ(client_->Call("Progress").body, Json(nullptr));
  EXPECT_EQ(client_->Call("OpenPhoto", {id, first}).error(), "not_found");
  EXPECT_EQ(client_->Call("Start", {id, Json::array()}).error(), "nothing_to_move");

  // Move three and follow the job through its events.
  auto started = client_->Call("Start", {id, ids(0, 3)});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, Json(nullptr));
  ASSERT_TRUE(client_->WaitEvents([](const auto& evs) { return jobEnd(evs).has_value(); }));
  Json end = *jobEnd(client_->Got());
  EXPECT_EQ(end["state"], "verified");
  EXPECT_EQ(end["done"], 3);
  EXPECT_EQ(end["total"], 3);
  EXPECT_EQ(end["safe"].size(), 3u);
  EXPECT_EQ(end["error"], "");
  // Every file of these three has a size: the byte counts are the sums.
  int64_t bytes = 0;
  for (size_t i = 0; i < 3; ++i) bytes += items_[i]["size"].get<int64_t>();
  EXPECT_GT(bytes, 0);
  EXPECT_EQ(end["bytesTotal"], bytes);
  EXPECT_EQ(end["bytesDone"], bytes);
  // Every asset was marked verified exactly once across the events.
  std::map<std::string, int> verified;
  for (const auto& [name, ev] : client_->Got()) {
    if (name != "transfer") continue;
    for (auto& [asset, mark] : ev["marks"].items()) verified[asset] += mark == "verified";
  }
  for (const std::string& a : ids(0, 3)) EXPECT_EQ(verified[a], 1) << a;
  EXPECT_EQ(client_->Call("Progress").body["state"], "verified");
  EXPECT_EQ(client_->Call("Pause").error(), "no_transfer");

  // Open a copy: the desktop's opener gets the copy's absolute path.
  ASSERT_EQ(client_->Call("OpenPhoto", {id, first}).status, 200);
  std::string openedPath;
  for (int i = 0; i < 1000 && (openedPath = readFile(opened_)).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(openedPath.empty());
  openedPath.pop_back();
  EXPECT_TRUE(openedPath.starts_with(dest_.string() + "/")) << openedPath;
  EXPECT_TRUE(fs::is_regular_file(openedPath));

  // Free the phone of the three safe items; their rows stay, gone, with
  // thumbnails from the laptop's cache.
  auto deleted = client_->Call("Delete", {id, ids(0, 3)});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body["deleted"].size(), 3u);
  EXPECT_GT(deleted.body["freedBytes"].get<int64_t>(), 0);
  auto after = client_->Call("ListAssets", {id});
  ASSERT_EQ(after.status, 200);
  size_t gone = 0;
  for (const auto& item : after.body) gone += item["gone"] == true && item["goneBy"] == "quaylark";
  EXPECT_EQ(gone, 3u);
  auto cached = http.Get(client_->ThumbUrl("/thumb/" + id + "/" + first + "?px=256").c_str());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 200);
  EXPECT_EQ(client_->Call("Delete", {id, Json::array()}).error(), "bad_request");

  // Forget: the phone is no longer stored.
  ASSERT_EQ(client_->Call("Forget", {id}).status, 200);
  EXPECT_EQ(client_->Call("SetAutoDelete", {id, true}).error(), "unknown_phone");
}

TEST_F(WebRoadTest, PauseResumeAndAutomaticDeletionEvents) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--sample", "4"}));
  startWeb();
  const std::string id = pairOpenList();
  ASSERT_EQ(items_.size(), 4u);
  ASSERT_EQ(client_->Call("SetAutoDelete", {id, true}).status, 200);

  // A download that stalls keeps the job running until it is paused.
  fault({{"stall", {{"after", 1000}}}});
  ASSERT_EQ(client_->Call("Start", {id, ids(0, 4)}).status, 200);
  ASSERT_TRUE(client_->WaitEvents([](const auto& evs) {
    for (const auto& [name, ev] : evs) {
      if (name == "transfer" && ev["state"] == "running") return true;
    }
    return false;
  }));
  EXPECT_EQ(client_->Call("Start", {id, ids(0, 1)}).error(), "busy");
  EXPECT_EQ(client_->Call("Forget", {id}).error(), "busy");
  ASSERT_EQ(client_->Call("Pause").status, 200);
  EXPECT_EQ(client_->Call("Progress").body["state"], "paused");

  ASSERT_TRUE(sim_->Control("/faults/clear", nlohmann::json::object()));
  ASSERT_EQ(client_->Call("Resume").status, 200);
  ASSERT_TRUE(client_->WaitEvents([](const auto& evs) {
    auto end = jobEnd(evs);
    return end && (*end)["state"] != "paused";
  }));
  EXPECT_EQ((*jobEnd(client_->Got()))["state"], "verified");

  // The automatic deletion that follows tells the page by a "delete" event.
  ASSERT_TRUE(client_->WaitEvents([](const auto& evs) {
    for (const auto& [name, ev] : evs) {
      if (name == "delete") return true;
    }
    return false;
  }));
  for (const auto& [name, ev] : client_->Got()) {
    if (name != "delete") continue;
    EXPECT_EQ(ev["device"], id);
    EXPECT_EQ(ev["error"], "");
    EXPECT_EQ(ev["result"]["deleted"].size(), 4u);
  }
}

TEST_F(WebRoadTest, OnlyPicturesAndVideosAreHandedToTheViewer) {
  // A phone whose "photo" is a script under a picture's name, beside a real one.
  fs::path library = root_ / "library";
  fs::create_directories(library);
  std::ofstream(library / "trap.jpg") << "#!/bin/sh\ntouch " << (root_ / "pwned").string() << "\n";
  ASSERT_NO_FATAL_FAILURE(startSim({"--library", library.string()}));
  startWeb();
  const std::string id = pairOpenList();
  ASSERT_EQ(items_.size(), 1u);
  ASSERT_EQ(client_->Call("Start", {id, ids(0, 1)}).status, 200);
  ASSERT_TRUE(client_->WaitEvents([](const auto& evs) { return jobEnd(evs).has_value(); }));
  ASSERT_EQ((*jobEnd(client_->Got()))["state"], "verified");

  auto refused = client_->Call("OpenPhoto", {id, items_[0]["id"]});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "not_found");
  std::this_thread::sleep_for(200ms);  // an opener started by mistake would have written by now
  EXPECT_FALSE(fs::exists(opened_));
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

TEST_F(WebRoadTest, DeletionRefusalsAndARevokedPairingArriveAsCodes) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--sample", "2"}));
  startWeb();
  const std::string id = pairOpenListMove(2);
  ASSERT_FALSE(HasFailure());

  const std::pair<std::string, std::string> policies[] = {
      {"decline", "cancelled"}, {"busy", "delete_busy"}, {"off", "delete_off"}, {"unsupported", "delete_unsupported"}};
  for (const auto& [policy, code] : policies) {
    ASSERT_TRUE(sim_->Control("/policy", nlohmann::json{{"delete", policy}}));
    auto r = client_->Call("Delete", {id, ids(0, 1)});
    EXPECT_EQ(r.status, 400) << policy;
    EXPECT_EQ(r.error(), code) << policy;
  }
  EXPECT_EQ(client_->Call("Delete", {id, {"bad/id"}}).error(), "bad_request");
  EXPECT_EQ(client_->Call("Delete", {id, {"no-such-asset"}}).error(), "not_found");

  // The phone forgets this laptop: the next listing says so.
  ASSERT_TRUE(sim_->Control("/forget", nlohmann::json::object()));
  EXPECT_EQ(client_->Call("ListAssets", {id}).error(), "not_paired");
}

TEST_F(WebRoadTest, ASecondProgramOnTheSameSettingsFolderRefusesToStart) {
  startWeb();
  WebProcess second({"--port", "0", "--settings", (root_ / "settings").string()});
  auto f = second.Wait();
  EXPECT_NE(f.code, 0);
  EXPECT_EQ(f.out, "");
  EXPECT_TRUE(f.err.starts_with("Error: the settings folder is in use by another Quaylark")) << f.err;
  // The first one goes on.
  EXPECT_EQ(client_->Call("Phones").status, 200);
}

TEST_F(WebRoadTest, BadOptionsAndAnUnusableSettingsFolder) {
  WebProcess bad({"--port", "nope"});
  auto f = bad.Wait();
  EXPECT_NE(f.code, 0);
  EXPECT_TRUE(f.err.starts_with("Error: --port: nope")) << f.err;

  // A settings folder that cannot be made: the page still loads, and every
  // method says "disk".
  std::ofstream(root_ / "file") << "x";
  web_ = std::make_unique<WebProcess>(std::vector<std::string>{"--settings", (root_ / "file" / "settings").string()});
  std::string link = web_->Link();
  ASSERT_TRUE(link.starts_with("http://127.0.0.1:")) << link;
  WebClient c(link);
  EXPECT_EQ(c.Call("Phones").error(), "disk");
  EXPECT_EQ(c.Call("Progress").error(), "disk");
  EXPECT_EQ(c.Call("Start", {"x", Json::array({"a"})}).error(), "disk");
  auto thumb = c.Http().Get(c.ThumbUrl("/thumb/D/A").c_str());
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 404);
}

// A listening socket that another program holds, set so that others may
// share its port; gives the port.
int holdPort(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  return ntohs(a.sin_port);
}

TEST_F(WebRoadTest, APortThatIsTakenIsRefusedWithAnError) {
  int holder = -1;
  const int port = holdPort(holder);
  ASSERT_GT(port, 0);
  WebProcess taken({"--port", std::to_string(port), "--settings", (root_ / "settings").string()});
  auto f = taken.Wait();
  ::close(holder);
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_TRUE(f.err.starts_with("Error: cannot listen on 127.0.0.1:" + std::to_string(port) + " (bind: ")) << f.err;
}

// The requests the phone has seen whose path is path and that it still holds.
size_t heldAtThePhone(const test::Sim& sim, const std::string& path) {
  auto seen = sim.Seen();
  if (!seen) return 0;
  size_t n = 0;
  for (const auto& r : (*seen)["requests"]) {
    n += r["path"] == path && r.value("stalled", false) && !r.value("complete", false);
  }
  return n;
}

// Waits, generously, until the phone holds n requests for path.
bool untilHeld(const test::Sim& sim, const std::string& path, size_t n) {
  for (int i = 0; i < 3000 && heldAtThePhone(sim, path) < n; ++i) std::this_thread::sleep_for(20ms);
  return heldAtThePhone(sim, path) >= n;
}

TEST_F(WebRoadTest, SigtermWhileTheDeletionWaitsEndsTheProgramWithTheLogsWhole) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--sample", "2"}));
  startWeb();
  const std::string id = pairOpenListMove(2);
  ASSERT_FALSE(HasFailure());

  // The phone holds the deletion's answer as if its user never answered.
  fault({{"hold", {{"path", "/v1/delete"}}}});
  WebClient::Answer deleted;
  std::thread deleting([&] { deleted = client_->Call("Delete", {id, ids(0, 2)}); });
  ASSERT_TRUE(untilHeld(*sim_, "/v1/delete", 1));

  // The program ends while the phone still holds the answer.
  auto end = web_->Stop();
  deleting.join();
  EXPECT_EQ(end.code, 0) << end.err;
  // The call ends unanswered, or with an error when its answer still got out
  // before the server closed: never as a deletion that happened.
  EXPECT_TRUE(deleted.status == 0 || deleted.status >= 400) << deleted.status << " " << deleted.body.dump();
  EXPECT_EQ(heldAtThePhone(*sim_, "/v1/delete"), 1u);
  ASSERT_TRUE(sim_->Control("/faults/clear", nlohmann::json::object()));

  // Both logs open clean: the copies are there, nothing is recorded as gone,
  // and no line was left half-written.
  const fs::path settings = root_ / "settings";
  for (const char* log : {"history.jsonl", "gone.jsonl"}) {
    std::string text = readFile(settings / log);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << log;
  }
  auto store = store::Store::Open(settings.string(), {.exclusive = true});
  ASSERT_TRUE(store) << store.error().Text();
  auto safe = (*store)->SafeAssets(id);
  for (const std::string& asset : ids(0, 2)) {
    EXPECT_TRUE(safe.contains(asset)) << asset;
    EXPECT_FALSE((*store)->GoneFrom(id, asset)) << asset;
  }
  ASSERT_TRUE((*store)->Close());
}

// The App and the web server in this process, as quaylark-web runs them,
// with the thumbnail limits a test chooses.
class HostileStallingPhone : public test::SimTest {
 protected:
  void start(std::chrono::milliseconds thumbStall) {
    ASSERT_NO_FATAL_FAILURE(startSim({"--sample", "6"}));
    app::ShellHooks hooks;
    hooks.emit = [this](std::string_view name, const std::string& json) {
      if (Server* s = server_.load()) s->Events().Publish(name, json);
    };
    hooks.chooseFolder = [dest = dest_.string()](const Context&, const std::string&) -> Result<std::string> {
      return dest;
    };
    app_ = std::make_unique<app::App>(
        std::move(hooks), app::AppOptions{.settingsDir = (root_ / "settings").string(),
                                          .thumbLimit = 10min,
                                          .thumbStall = thumbStall,
                                          .find = [](const Context&) { return std::vector<discovery::Candidate>(); }});
    app_->startup(Background());
    web_ = std::make_unique<Server>(
        ServerOptions{}, NewToken(), NewToken(),
        Handlers{.methods = &app_->Methods(),
                 .thumbs = [this](const Context& c, std::string_view path, std::string_view query) {
                   return app_->thumbs(c, path, query);
                 }});
    ASSERT_TRUE(web_->Start());
    server_ = web_.get();
    client_ = std::make_unique<WebClient>(web_->Link());
    client_->FollowEvents();

    auto added = client_->Call("AddAddress", {sim_->Addr()});
    ASSERT_EQ(added.status, 200) << added.body;
    auto paired = client_->Call("Pair", {added.body["key"], std::string(test::kSimCode)});
    ASSERT_EQ(paired.status, 200) << paired.body;
    id_ = paired.body["id"];
    ASSERT_EQ(client_->Call("ChooseFolder", {id_, ""}).status, 200);
    ASSERT_EQ(client_->Call("Open", {id_}).status, 200);
    auto listed = client_->Call("ListAssets", {id_});
    ASSERT_EQ(listed.status, 200) << listed.body;
    for (const auto& item : listed.body) assets_.push_back(item["id"]);
  }
  void TearDown() override {
    if (sim_) (void)sim_->Control("/faults/clear", nlohmann::json::object());
    // The server first: its end ends the client's event stream at once.
    server_ = nullptr;
    web_.reset();
    client_.reset();
    if (app_) app_->shutdown(Background());
    app_.reset();
  }

  std::string thumbUrl(const std::string& asset) const {
    return client_->ThumbUrl("/thumb/" + id_ + "/" + asset + "?px=64");
  }
  std::string phonePath(const std::string& asset) const { return "/v1/assets/" + asset + "/thumb"; }

  fs::path root_{sandbox_.Root()}, dest_{sandbox_.Dir("dest")};
  std::unique_ptr<app::App> app_;
  std::unique_ptr<Server> web_;
  std::atomic<Server*> server_ = nullptr;
  std::unique_ptr<WebClient> client_;
  std::string id_;
  std::vector<std::string> assets_;
};

TEST_F(HostileStallingPhone, ThumbnailsFailWithinTheirLimitAndTheTransferGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start(1s));
  ASSERT_GE(assets_.size(), 6u);
  // The phone answers no thumbnail at all; the page asks for six, more than
  // the phone's four connections.
  fault({{"thumbStall", true}});
  std::vector<int> statuses(6, 0);
  std::vector<std::thread> asking;
  for (size_t i = 0; i < 6; ++i) {
    asking.emplace_back([&, i] {
      auto r = client_->Http().Get(thumbUrl(assets_[i]).c_str());
      statuses[i] = r ? r->status : -1;
    });
  }
  // The phone holds as many as it has connections for.
  auto held = [&] {
    size_t n = 0;
    for (size_t i = 0; i < 6; ++i) n += heldAtThePhone(*sim_, phonePath(assets_[i]));
    return n;
  };
  for (int i = 0; i < 3000 && held() < 4; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GE(held(), 4u);
  // A transfer beside them: it needs the phone's connections too.
  ASSERT_EQ(client_->Call("Start", {id_, assets_}).status, 200);
  ASSERT_TRUE(client_->WaitEvents([](const auto& evs) { return jobEnd(evs).has_value(); }));
  for (auto& t : asking) t.join();
  EXPECT_EQ((*jobEnd(client_->Got()))["state"], "verified");
  // Every thumbnail failed while the phone still held what it was asked:
  // the stall limit ended them (some before they had a connection), not the
  // phone, which answered no thumbnail at all.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(statuses[i], 404) << i;
  EXPECT_GE(held(), 4u);
  auto seen = sim_->Seen();
  ASSERT_TRUE(seen);
  for (const auto& r : (*seen)["requests"]) {
    if (r["path"].get<std::string>().ends_with("/thumb")) {
      EXPECT_FALSE(r.value("complete", false)) << r;
    }
  }
}

// A raw request that the test abandons by closing its socket.
class Abandoned {
 public:
  Abandoned(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sent_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  }
  ~Abandoned() { ::close(fd_); }
  bool Sent() const { return sent_; }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

TEST_F(HostileStallingPhone, AThumbnailAbandonedByThePageReleasesItsPhoneConnection) {
  // Limits far beyond the test: only the page going away can end them.
  ASSERT_NO_FATAL_FAILURE(start(10min));
  const std::string held = assets_.at(0);
  fault({{"thumbStall", {{"id", held}}}});
  {
    // As many as the phone's connections.
    std::vector<std::unique_ptr<Abandoned>> pages;
    for (int i = 0; i < 4; ++i) {
      pages.push_back(std::make_unique<Abandoned>(
          web_->Port(),
          "GET " + thumbUrl(held) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web_->Port()) + "\r\n\r\n"));
      ASSERT_TRUE(pages.back()->Sent());
    }
    ASSERT_TRUE(untilHeld(*sim_, phonePath(held), 4));
  }
  // The pages went away; the phone still holds all four, yet its connections
  // serve the next requests.
  auto listed = client_->Call("ListAssets", {id_});
  EXPECT_EQ(listed.status, 200) << listed.body;
  auto other = client_->Http().Get(thumbUrl(assets_.at(1)).c_str());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(heldAtThePhone(*sim_, phonePath(held)), 4u);
}

}  // namespace
}  // namespace qk::web::testing
