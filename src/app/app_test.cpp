#include "app/app.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace qk::app {
namespace {

namespace fs = std::filesystem;

// Each bound method with arguments of the right types, in order.
const std::map<std::string, Json> kGoodArgs = {
    {"Phones", Json::array()},        {"ChooseFolder", {"dev", ""}},
    {"SetAutoDelete", {"dev", true}}, {"Forget", {"dev"}},
    {"Discover", Json::array()},      {"AddAddress", {"192.168.1.20"}},
    {"Pair", {"dev", "7K3MXQ9P"}},    {"Open", {"dev"}},
    {"ListAssets", {"dev"}},          {"Summary", {"dev"}},
    {"SetKeep", {"dev", 3, ""}},      {"OpenPhoto", {"dev", "asset"}},
    {"Start", {"dev", {"a", "b"}}},   {"Pause", Json::array()},
    {"Resume", Json::array()},        {"Progress", Json::array()},
    {"Delete", {"dev", {"a"}}},       {"ShowPhoto", {"dev", "asset"}},
    {"StopDelete", {"dev"}},
};

// A value of another type than the one at this place.
Json wrong(const Json& good) {
  if (good.is_string()) return 5;
  if (good.is_boolean()) return "true";
  if (good.is_number()) return "3";
  return "a";  // a list of identifiers
}

TEST(AppMethods, EveryMethodChecksItsArgumentsBeforeAnythingRuns) {
  // Not started: a call that gets past its arguments fails with "disk", so
  // "bad_request" shows that nothing was reached.
  App app({});
  std::vector<std::string> names;
  for (const auto& [name, method] : app.Methods()) names.push_back(name);
  std::vector<std::string> want;
  for (const auto& [name, args] : kGoodArgs) want.push_back(name);
  EXPECT_EQ(names, want);

  for (const auto& [name, good] : kGoodArgs) {
    SCOPED_TRACE(name);
    const Method& m = app.Methods().at(name);
    auto reached = m(good);
    ASSERT_FALSE(reached);
    EXPECT_EQ(reached.error().Text(), "disk");

    std::vector<Json> bad = {Json::object(), Json(nullptr), Json("dev")};
    Json longer = good;
    longer.push_back("extra");
    bad.push_back(longer);
    if (!good.empty()) {
      Json shorter = good;
      shorter.erase(shorter.size() - 1);
      bad.push_back(shorter);
    }
    for (size_t i = 0; i < good.size(); ++i) {
      Json swapped = good;
      swapped[i] = wrong(good[i]);
      bad.push_back(swapped);
      swapped[i] = nullptr;
      bad.push_back(swapped);
    }
    for (const Json& args : bad) {
      auto r = m(args);
      ASSERT_FALSE(r) << args;
      EXPECT_EQ(r.error().Text(), "bad_request") << args;
    }
  }
}

TEST(AppMethods, NumbersAndListsAreReadStrictly) {
  App app({});
  const Method& keep = app.Methods().at("SetKeep");
  const Method& start = app.Methods().at("Start");
  // Reached (so "disk"): whole numbers, also written as 3.0, and empty lists.
  for (const Json& args : {Json{"d", 3, ""}, Json{"d", 3.0, ""}, Json{"d", -1, "2024-01-01"}}) {
    EXPECT_EQ(keep(args).error().Text(), "disk") << args;
  }
  EXPECT_EQ(start(Json{"d", Json::array()}).error().Text(), "disk");
  EXPECT_EQ(keep(Json{"d", -2147483648.0, ""}).error().Text(), "disk");
  EXPECT_EQ(keep(Json::parse(R"(["d", 2147483647, ""])")).error().Text(), "disk");
  // Refused: fractions, numbers beyond an int (also far beyond any integer
  // type, where a careless conversion is undefined), booleans, lists with a
  // non-text.
  for (const char* text :
       {R"(["d", 3.5, ""])", R"(["d", 4294967296, ""])", R"(["d", 2147483648, ""])", R"(["d", -2147483649, ""])",
        R"(["d", 2147483647.5, ""])", R"(["d", 1e300, ""])", R"(["d", -1e300, ""])", R"(["d", 1e19, ""])",
        R"(["d", 18446744073709551615, ""])", R"(["d", -9223372036854775808, ""])", R"(["d", true, ""])"}) {
    EXPECT_EQ(keep(Json::parse(text)).error().Text(), "bad_request") << text;
  }
  EXPECT_EQ(start(Json{"d", Json{"a", 1}}).error().Text(), "bad_request");
}

TEST(App, AStoreThatDoesNotOpenLeavesEveryMethodFailingWithDisk) {
  test::Sandbox sandbox("app");
  const fs::path root = sandbox.Root();
  {
    std::ofstream(root / "file") << "x";
    App app({}, {.settingsDir = (root / "file" / "settings").string()});
    app.startup(Background());
    ASSERT_TRUE(app.StartupError());
    for (const auto& [name, good] : kGoodArgs) {
      auto r = app.Methods().at(name)(good);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().Text(), "disk") << name;
      // The opening failure stays reachable as the cause.
      ASSERT_TRUE(r.error().Cause()) << name;
      EXPECT_EQ(r.error().Cause()->Text(), app.StartupError()->Text());
    }
    EXPECT_EQ(app.thumbs(Background(), "/thumb/D/A", "").status, 404);
    app.shutdown(Background());
  }
}

TEST(App, StartedWithAnEmptyFolder) {
  test::Sandbox sandbox("app");  // also the home, where the dialog starts
  const fs::path root = sandbox.Root();
  std::vector<std::string> shown;
  std::string answer;
  {
    App app({.chooseFolder = [&](const Context&, const std::string& start) -> Result<std::string> {
              shown.push_back(start);
              return answer;
            }},
            {.settingsDir = sandbox.SettingsDir().string()});
    app.startup(Background());
    ASSERT_FALSE(app.StartupError());
    const MethodTable& m = app.Methods();
    EXPECT_EQ(m.at("Phones")(Json::array()).value(), Json::array());
    EXPECT_EQ(m.at("Progress")(Json::array()).value(), Json(nullptr));
    EXPECT_EQ(m.at("SetKeep")(Json{"dev", 3, ""}).error().Text(), "unknown_phone");
    EXPECT_EQ(m.at("SetAutoDelete")(Json{"dev", true}).error().Text(), "unknown_phone");
    EXPECT_EQ(m.at("Pause")(Json::array()).error().Text(), "no_transfer");
    EXPECT_EQ(m.at("OpenPhoto")(Json{"dev", "asset"}).error().Text(), "not_found");
    EXPECT_EQ(m.at("ShowPhoto")(Json{"dev", "asset"}).error().Text(), "not_found");

    // The dialog opens in the home folder's Pictures (no folder of the
    // desktop's own is named in the sandbox); a cancel is no error
    // and changes nothing; a choice for a phone not stored is refused after.
    EXPECT_EQ(m.at("ChooseFolder")(Json{"dev", ""}).value(), Json(""));
    answer = root.string();
    EXPECT_EQ(m.at("ChooseFolder")(Json{"dev", "/somewhere"}).error().Text(), "unknown_phone");
    EXPECT_EQ(shown, (std::vector<std::string>{(root / "Pictures").string(), "/somewhere"}));

    // A second App on the same folder is refused by the folder's lock.
    App second({}, {.settingsDir = sandbox.SettingsDir().string()});
    second.startup(Background());
    ASSERT_TRUE(second.StartupError());
    EXPECT_TRUE(Is(*second.StartupError(), store::ErrFolderInUse));
    EXPECT_EQ(second.Methods().at("Phones")(Json::array()).error().Text(), "disk");
  }
  {
    App noDialog({}, {.settingsDir = sandbox.SettingsDir().string()});  // the lock went with the first
    noDialog.startup(Background());
    ASSERT_FALSE(noDialog.StartupError());
    auto r = noDialog.Methods().at("ChooseFolder")(Json{"dev", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "this window has no folder dialog");
  }
}

// The folder dialog for a phone that is stored: what the user does with the
// dialog decides the destination, and only a chosen folder changes it.
TEST(App, ChooseFolderOnAStoredPhone) {
  test::Sandbox sandbox("app");
  const fs::path root = sandbox.Root();
  const fs::path before = root / "before", after = root / "after";
  fs::create_directories(before);
  fs::create_directories(after);
  std::ofstream(root / "a-file") << "x";
  {
    auto st = sandbox.OpenStore();
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE((*st)->PutDevice(store::Device{.id = "dev", .name = "Pixel", .destination = before.string()}));
    ASSERT_TRUE((*st)->Close());
  }
  Result<std::string> answer = std::string();
  App app({.chooseFolder = [&](const Context&, const std::string&) { return answer; }},
          {.settingsDir = sandbox.SettingsDir().string()});
  app.startup(Background());
  ASSERT_FALSE(app.StartupError());
  const Method& choose = app.Methods().at("ChooseFolder");
  auto destination = [&] { return app.Phones().value().at(0).destination; };

  struct Case {
    const char* what;
    Result<std::string> answer;
    std::string wantError;  // empty: success
    Json wantResult;
    fs::path wantDestination;
  };
  const Case cases[] = {
      {"cancelled", std::string(), "", Json(""), before},
      {"the dialog failed", Fail(NewError("no display")), "no display", nullptr, before},
      {"a file chosen", (root / "a-file").string(), "no_destination", nullptr, before},
      {"a folder chosen", after.string(), "", Json(after.string()), after},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer = c.answer;
    auto r = choose(Json{"dev", before.string()});
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.wantResult);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.wantError);
    }
    EXPECT_EQ(destination(), c.wantDestination.string());
  }
  app.shutdown(Background());
}

// The phone deletes what its user accepts, one request at a time: a deletion
// refused after some went answers with what went and why the rest stayed; one
// refused before anything went is a failure, as before.
TEST(App, ADeletionThatStopsPartWayAnswersWhatWentAndWhy) {
  test::Sandbox sandbox("app");
  const fs::path dest = sandbox.Dir("dest");
  auto sim = sandbox.StartSim({"--sample", "6", "--seed", "1", "--code", "7K3MXQ9P"});
  ASSERT_TRUE(sim) << sim.error().Text();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> events;
  AppOptions opts{.settingsDir = sandbox.SettingsDir().string(),
                  .find = [](const Context&) { return std::vector<discovery::Candidate>{}; }};
  opts.session.engine.deleteBatch = 1;  // one request per photo
  App app({.emit =
               [&](std::string_view name, const std::string& json) {
                 std::lock_guard lock(mu);
                 if (name == "transfer") events.push_back(Json::parse(json));
                 cv.notify_all();
               },
           .chooseFolder = [&](const Context&, const std::string&) -> Result<std::string> { return dest.string(); }},
          opts);
  app.startup(Background());
  ASSERT_FALSE(app.StartupError());
  const MethodTable& m = app.Methods();
  auto call = [&](const char* name, Json args) {
    auto r = m.at(name)(args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Text());
    return r ? *r : Json(nullptr);
  };
  const std::string key = call("AddAddress", {(*sim)->Addr()})["key"];
  const std::string id = call("Pair", {key, "7K3MXQ9P"})["id"];
  call("ChooseFolder", {id, ""});
  call("Open", {id});
  std::vector<std::string> ids;
  for (const auto& item : call("ListAssets", {id})) ids.push_back(item["id"]);
  ASSERT_EQ(ids.size(), 6u);
  call("Start", {id, ids});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120),
                            [&] { return !events.empty() && events.back()["state"] == "verified"; }));
  }

  // The user refuses the second request.
  auto rule = [](int skip) {
    return Json{
        {"status", {{"path", "/v1/delete"}, {"status", 403}, {"error", "cancelled"}, {"skip", skip}, {"count", 1}}}};
  };
  ASSERT_TRUE((*sim)->Control("/faults", rule(1)));
  auto partial = m.at("Delete")(Json{id, {ids[0], ids[1], ids[2]}});
  ASSERT_TRUE(partial) << partial.error().Text();
  EXPECT_EQ((*partial)["deleted"].size(), 1u);
  EXPECT_EQ((*partial)["error"], "cancelled");

  // The user refuses the first: nothing went.
  ASSERT_TRUE((*sim)->Control("/faults", rule(0)));
  auto none = m.at("Delete")(Json{id, {ids[3], ids[4]}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "cancelled");

  auto whole = m.at("Delete")(Json{id, {ids[3]}});
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ((*whole)["deleted"], Json{ids[3]});
  EXPECT_EQ((*whole)["error"], "");
  app.shutdown(Background());
}

}  // namespace
}  // namespace qk::app
