// The whole road through quaylark-web inside the network rig, where searching
// is allowed: the phone is found by the search, paired with the code it
// shows, opened, listed and moved, and the page hears of it by events.
#include <filesystem>

#include <gtest/gtest.h>

#include "shell/web/web_process.h"
#include "tests/rig/rig_env.h"

namespace qk::web::testing {
namespace {

namespace fs = std::filesystem;

TEST(WebRig, DiscoverPairOpenListMove) {
  auto rig = rig::Current();
  if (!rig) GTEST_SKIP() << rig.error();
  ASSERT_GE(rig->phones.size(), 1u);
  const rig::Phone& phone = rig->phones[0];

  std::string tmpl = (fs::temp_directory_path() / "qk-web-rig-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  fs::path root = tmpl, dest = root / "dest";
  fs::create_directories(dest);
  {
    WebProcess web({"--settings", (root / "settings").string(), "--choose-folder", dest.string()});
    std::string link = web.Link();
    ASSERT_TRUE(link.starts_with("http://127.0.0.1:")) << link;
    WebClient c(link);
    c.FollowEvents();

    auto found = c.Call("Discover");
    ASSERT_EQ(found.status, 200) << found.body;
    const Json* seen = nullptr;
    for (const auto& p : found.body) {
      if (p["id"] == phone.deviceId) seen = &p;
    }
    ASSERT_NE(seen, nullptr) << found.body;
    EXPECT_EQ((*seen)["online"], true);
    EXPECT_EQ((*seen)["paired"], false);
    // The phone is the laptop's gateway and announces itself: listed by its
    // cable route, with the fingerprint start it announced.
    EXPECT_EQ((*seen)["transport"], "cable");
    EXPECT_EQ((*seen)["fpPrefix"], phone.fingerprint.substr(0, 16));

    auto paired = c.Call("Pair", {(*seen)["key"], phone.code});
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string id = paired.body["id"];
    ASSERT_EQ(c.Call("ChooseFolder", {id, ""}).status, 200);
    auto opened = c.Call("Open", {id});
    ASSERT_EQ(opened.status, 200) << opened.body;
    auto listed = c.Call("ListAssets", {id});
    ASSERT_EQ(listed.status, 200) << listed.body;
    ASSERT_FALSE(listed.body.empty());
    std::vector<std::string> ids;
    for (const auto& item : listed.body) ids.push_back(item["id"]);

    ASSERT_EQ(c.Call("Start", {id, ids}).status, 200);
    ASSERT_TRUE(c.WaitEvents([](const auto& evs) {
      for (const auto& [name, ev] : evs) {
        if (name == "transfer" && ev["state"] != "running") return true;
      }
      return false;
    }));
    auto progress = c.Call("Progress");
    EXPECT_EQ(progress.body["state"], "verified");
    EXPECT_EQ(progress.body["done"], ids.size());

    // The search again: the paired phone is listed once, paired and online.
    auto again = c.Call("Discover");
    ASSERT_EQ(again.status, 200);
    size_t listedOnce = 0;
    for (const auto& p : again.body) {
      if (p["id"] == id) {
        ++listedOnce;
        EXPECT_EQ(p["paired"], true);
        EXPECT_EQ(p["online"], true);
      }
    }
    EXPECT_EQ(listedOnce, 1u);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace qk::web::testing
