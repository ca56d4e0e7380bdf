// The whole road through quaylark-web inside the network rig, where searching
// is allowed: the phone is found by the search, paired with the code it
// shows, opened, listed and moved, and the page hears of it by events.
#include <sys/mount.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "support/web_process.h"
#include "tests/rig/rig_env.h"

namespace qk::web::testing {
namespace {

namespace fs = std::filesystem;

TEST(WebRig, DiscoverPairOpenListMove) {
  auto rig = rig::Current();
  if (!rig) GTEST_SKIP() << rig.error();
  ASSERT_GE(rig->phones.size(), 1u);
  const rig::Phone& phone = rig->phones[0];

  test::Sandbox sandbox("web-rig");
  const fs::path root = sandbox.Root(), dest = sandbox.Dir("dest");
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
}

// A destination with 4 KiB of room: the rig's mount namespace is the test's
// own, so a tiny file system can be mounted there for real. A selection that
// needs more than the free space is refused before the job begins; one whose
// size the phone does not tell passes that check and stops on the full disk.
TEST(WebRig, ATransferToAFullDiskStopsWithDiskFull) {
  auto rig = rig::Current();
  if (!rig) GTEST_SKIP() << rig.error();
  const rig::Phone& phone = rig->phones[0];
  test::Sandbox sandbox("web-full");
  const fs::path root = sandbox.Root(), dest = sandbox.Dir("small");
  if (::mount("tmpfs", dest.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4k,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  {
    WebProcess web({"--settings", (root / "settings").string(), "--choose-folder", dest.string()});
    WebClient c(web.Link());
    c.FollowEvents();
    auto added = c.Call("AddAddress", {phone.addr});
    ASSERT_EQ(added.status, 200) << added.body;
    auto paired = c.Call("Pair", {added.body["key"], phone.code});
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string id = paired.body["id"];
    ASSERT_EQ(c.Call("ChooseFolder", {id, ""}).status, 200);
    ASSERT_EQ(c.Call("Open", {id}).status, 200);
    auto listed = c.Call("ListAssets", {id});
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::string sized, unsized;
    for (const auto& item : listed.body) {
      (item["size"].get<int64_t>() < 0 ? unsized : sized) = item["id"];
    }
    ASSERT_FALSE(sized.empty());
    ASSERT_FALSE(unsized.empty()) << "the phone should have an item without a size";

    EXPECT_EQ(c.Call("Start", {id, {sized}}).error(), "disk_full");

    ASSERT_EQ(c.Call("Start", {id, {unsized}}).status, 200);
    ASSERT_TRUE(c.WaitEvents([](const auto& evs) {
      for (const auto& [name, ev] : evs) {
        if (name == "transfer" && ev["state"] != "running") return true;
      }
      return false;
    }));
    auto progress = c.Call("Progress");
    EXPECT_EQ(progress.body["state"], "paused");
    EXPECT_EQ(progress.body["error"], "disk_full");
    EXPECT_EQ(progress.body["done"], 0);
  }
  ::umount2(dest.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace qk::web::testing
