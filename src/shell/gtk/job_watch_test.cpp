#include "shell/gtk/job_watch.h"

#include <gtest/gtest.h>

namespace qk::gtk {
namespace {

using Json = nlohmann::json;

// Which events end a job worth telling: verified, some failed, stopped by an
// error, an automatic deletion's result; not a running frame nor a pause the
// person asked for.
TEST(JobWatch, TellsTheEndsOfJobs) {
  struct Case {
    const char* name;
    Json payload;
    bool ends;
    bool running;
  } cases[] = {
      {"transfer", {{"state", "running"}, {"error", nullptr}}, false, true},
      {"transfer", {{"state", "verified"}, {"error", nullptr}}, true, false},
      {"transfer", {{"state", "failed"}, {"error", nullptr}}, true, false},
      {"transfer", {{"state", "paused"}, {"error", "disk"}}, true, false},
      {"transfer", {{"state", "paused"}, {"error", nullptr}}, false, false},
      {"delete", {{"device", "d"}, {"error", "cancelled"}}, true, false},
  };
  JobWatch watch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    auto end = watch.OnEvent({c.name, c.payload.dump()});
    EXPECT_EQ(end.has_value(), c.ends);
    if (end) {
      EXPECT_EQ(end->kind, c.name);
      EXPECT_EQ(end->payload, c.payload);
    }
    if (std::string(c.name) == "transfer") {
      EXPECT_EQ(watch.TransferRunning(), c.running);
    }
  }
}

// A Delete call's answer reads as the event an automatic deletion sends.
TEST(JobWatch, ADeleteCallsAnswerIsADeletionsEnd) {
  JobWatch watch;
  auto done = watch.OnDeleteAnswer("d", {true, R"({"deleted":["a"],"kept":{},"freedBytes":5})"});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, "delete");
  EXPECT_EQ(done->payload, (Json{{"device", "d"},
                                 {"result", {{"deleted", {"a"}}, {"kept", Json::object()}, {"freedBytes", 5}}},
                                 {"error", nullptr}}));
  auto refused = watch.OnDeleteAnswer("d", {false, "cancelled"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload, (Json{{"device", "d"}, {"result", nullptr}, {"error", "cancelled"}}));
  // Stopped part-way: what went, and why the rest stayed.
  auto partial = watch.OnDeleteAnswer("d", {true, R"({"deleted":["a"],"kept":{},"freedBytes":5,"error":"cancelled"})"});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->payload["error"], "cancelled");
  EXPECT_EQ(partial->payload["result"]["deleted"], Json({"a"}));
}

}  // namespace
}  // namespace qk::gtk
