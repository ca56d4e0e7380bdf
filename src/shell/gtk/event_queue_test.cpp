#include "shell/gtk/event_queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qk::gtk {
namespace {

using Json = nlohmann::json;

std::string frame(const std::string& device, const std::string& state, int done, Json marks = Json::object()) {
  return Json{{"device", device}, {"state", state}, {"done", done}, {"marks", std::move(marks)}, {"error", nullptr}}
      .dump();
}

// What the page is handed: each event's name, and for a transfer frame its
// phone, state, count and marks.
std::vector<Json> seen(EventQueue& q) {
  std::vector<Json> out;
  for (const auto& e : q.Take()) {
    Json p = Json::parse(e.json);
    if (e.name == "transfer") {
      out.push_back({e.name, p["device"], p["state"], p["done"], p["marks"]});
    } else {
      out.push_back({e.name, p});
    }
  }
  return out;
}

TEST(EventQueue, RunningFramesFoldAndNothingElseDoes) {
  const Json deleted = {{"device", "d"}, {"error", nullptr}};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> pushed;
    std::vector<Json> want;
  } cases[] = {
      {"two running frames of one phone: the later numbers, the marks of both",
       {{"transfer", frame("d", "running", 1, {{"a", "sending"}})},
        {"transfer", frame("d", "running", 2, {{"a", "verified"}, {"b", "sending"}})}},
       {{"transfer", "d", "running", 2, {{"a", "verified"}, {"b", "sending"}}}}},
      {"a cleared mark is a change too and wins like any later mark",
       {{"transfer", frame("d", "running", 1, {{"a", "sending"}})},
        {"transfer", frame("d", "running", 1, {{"a", ""}})}},
       {{"transfer", "d", "running", 1, {{"a", ""}}}}},
      {"the last frame of a job stays after the running one",
       {{"transfer", frame("d", "running", 2)}, {"transfer", frame("d", "verified", 3, {{"c", "verified"}})}},
       {{"transfer", "d", "running", 2, Json::object()}, {"transfer", "d", "verified", 3, {{"c", "verified"}}}}},
      {"a pause and a resume are both kept, in order",
       {{"transfer", frame("d", "running", 1)},
        {"transfer", frame("d", "paused", 1)},
        {"transfer", frame("d", "running", 1)},
        {"transfer", frame("d", "running", 2)}},
       {{"transfer", "d", "running", 1, Json::object()},
        {"transfer", "d", "paused", 1, Json::object()},
        {"transfer", "d", "running", 2, Json::object()}}},
      {"another phone's frame does not fold into this one's",
       {{"transfer", frame("d", "running", 1)}, {"transfer", frame("e", "running", 1)}},
       {{"transfer", "d", "running", 1, Json::object()}, {"transfer", "e", "running", 1, Json::object()}}},
      {"nothing folds across a deletion",
       {{"transfer", frame("d", "running", 1)}, {"delete", deleted.dump()}, {"transfer", frame("d", "running", 2)}},
       {{"transfer", "d", "running", 1, Json::object()},
        {"delete", deleted},
        {"transfer", "d", "running", 2, Json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventQueue q;
    for (const auto& [name, json] : c.pushed) q.Push(name, json);
    EXPECT_EQ(seen(q), c.want);
  }
}

// A page that takes nothing while a job of 20,000 items runs: one running
// frame waits, holding every item's latest mark, and the job's last frame
// waits behind it, whole.
TEST(EventQueue, AJobOfAnySizeLeavesOneRunningFrameWaiting) {
  EventQueue q;
  constexpr int kItems = 20000;
  for (int i = 0; i < kItems; ++i) {
    const std::string id = "a" + std::to_string(i);
    q.Push("transfer", frame("d", "running", i, {{id, "sending"}}));
    q.Push("transfer", frame("d", "running", i + 1, {{id, i % 2 ? "failed" : "verified"}}));
    ASSERT_EQ(q.Size(), 1u) << "after item " << i;
  }
  q.Push("transfer", frame("d", "failed", kItems));
  EXPECT_EQ(q.Size(), 2u);
  auto taken = q.Take();
  ASSERT_EQ(taken.size(), 2u);
  Json running = Json::parse(taken[0].json);
  EXPECT_EQ(running["done"], kItems);
  ASSERT_EQ(running["marks"].size(), size_t(kItems));
  EXPECT_EQ(running["marks"]["a0"], "verified");
  EXPECT_EQ(running["marks"]["a19999"], "failed");
  EXPECT_EQ(Json::parse(taken[1].json)["state"], "failed");
}

// Only the push that finds nobody taking asks for a taker; a taker that finds
// the queue empty is done, and the next push asks again.
TEST(EventQueue, OnePushInARunAsksForATaker) {
  EventQueue q;
  EXPECT_TRUE(q.Push("delete", "{}"));
  EXPECT_FALSE(q.Push("delete", "{}"));
  EXPECT_EQ(q.Take().size(), 2u);
  EXPECT_FALSE(q.Push("delete", "{}"));  // the taker has not yet found it empty
  EXPECT_EQ(q.Take().size(), 1u);
  EXPECT_TRUE(q.Take().empty());
  EXPECT_TRUE(q.Push("delete", "{}"));
}

}  // namespace
}  // namespace qk::gtk
