/*
 * Exercises EventHub only through its public calls: fan-out to two readers, a client that never
 * reads beside one that does, the client limit with Close waking a blocked Next, and line
 * splitting in Frame. Only the waiter thread waits; every other Next uses 0ms, so it sees just
 * what Publish has already queued.
 */
#include "shell/web/event_hub.h"

#include <thread>

#include <gtest/gtest.h>

namespace qk::web {
namespace {

using namespace std::chrono_literals;

TEST(EventHub, EveryClientGetsEveryEventInOrder) {
  EventHub hub;
  auto a = hub.Subscribe(), b = hub.Subscribe();
  hub.Publish("transfer", R"({"done":1})");
  hub.Publish("delete", R"({"error":""})");
  for (auto* s : {a.get(), b.get()}) {
    std::string out;
    ASSERT_EQ(s->Next(0ms, out), EventStream::Status::kData);
    EXPECT_EQ(out, "event: transfer\ndata: {\"done\":1}\n\nevent: delete\ndata: {\"error\":\"\"}\n\n");
    EXPECT_EQ(s->Next(0ms, out), EventStream::Status::kIdle);
  }
}

TEST(EventHub, AClientThatFallsBehindIsCutOffAloneAndNothingWaits) {
  // With a limit of four, the reader drains after every second event and so never holds more than
  // two, while the stalled client passes four early on.
  EventHub hub({.queueLimit = 4, .maxClients = 8});
  auto stalled = hub.Subscribe(), reader = hub.Subscribe();
  // Far more events than the stalled client can hold: each Publish returns
  // on its own thread without anyone reading.
  std::string out;
  for (int i = 0; i < 100; ++i) {
    hub.Publish("transfer", std::to_string(i));
    if (i % 2 == 1) {
      ASSERT_EQ(reader->Next(0ms, out), EventStream::Status::kData);
    }
  }
  EXPECT_EQ(stalled->Next(0ms, out), EventStream::Status::kEnded);
  EXPECT_EQ(hub.Clients(), 1u);
  // The loop ends at i = 99, an odd index, so the reader drained last inside the loop and nothing
  // is left for it.
  EXPECT_EQ(reader->Next(0ms, out), EventStream::Status::kIdle);
  hub.Publish("transfer", "last");
  ASSERT_EQ(reader->Next(0ms, out), EventStream::Status::kData);
  EXPECT_EQ(out, "event: transfer\ndata: last\n\n");
}

TEST(EventHub, ClientLimitCloseAndGoneClients) {
  EventHub hub({.queueLimit = 4, .maxClients = 2});
  auto a = hub.Subscribe();
  {
    auto b = hub.Subscribe();
    EXPECT_EQ(hub.Subscribe(), nullptr);
  }
  EXPECT_EQ(hub.Clients(), 1u);  // a client that went away frees its place
  auto c = hub.Subscribe();
  ASSERT_NE(c, nullptr);

  std::thread waiter([&] {
    std::string out;
    EXPECT_EQ(a->Next(1h, out), EventStream::Status::kEnded);  // woken by Close
  });
  hub.Close();
  waiter.join();
  EXPECT_EQ(hub.Subscribe(), nullptr);
}

// Each line of the data gets its own data: field.
TEST(EventHub, FrameSplitsLines) { EXPECT_EQ(EventHub::Frame("x", "a\nb"), "event: x\ndata: a\ndata: b\n\n"); }

}  // namespace
}  // namespace qk::web
