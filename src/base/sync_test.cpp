#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bounded_queue.h"
#include "base/flush_group.h"
#include "base/once.h"
#include "base/semaphore.h"
#include "base/wait_group.h"

namespace qk {
namespace {

using namespace std::chrono_literals;

TEST(Sync, OnceAndWaitGroup) {
  Once once;
  WaitGroup wg;
  std::atomic<int> calls = 0, done = 0;
  std::vector<std::jthread> threads;
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      once.Do([&] { ++calls; });
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(calls, 1);
}

TEST(Sync, SemaphoreLimitsAndHonoursContext) {
  Semaphore sem(2);
  std::atomic<int> inside = 0, most = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      ASSERT_TRUE(sem.Acquire(Background()));
      int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --inside;
      sem.Release();
    });
  }
  threads.clear();
  EXPECT_LE(most, 2);
  EXPECT_GE(most, 1);

  ASSERT_TRUE(sem.TryAcquire());
  ASSERT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread later([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto r = sem.Acquire(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(Sync, BoundedQueue) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));  // full: refused, never blocks
  EXPECT_EQ(q.Pop(Background()), 1);
  std::jthread producer([&] { EXPECT_TRUE(q.TryPush(4)); });
  producer.join();
  EXPECT_EQ(q.Pop(Background()), 2);
  EXPECT_EQ(q.Pop(Background()), 4);
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  std::jthread closer([&] { q.Close(); });
  EXPECT_EQ(q.Pop(Background()), std::nullopt);
  EXPECT_FALSE(q.TryPush(5));
}

// A log that a FlushGroup flushes: the first flush waits at a gate, so that
// more writers come while it runs. Each flush notes which changes it saw.
struct GatedLog {
  std::mutex mu;
  std::vector<int> written;              // changes made
  std::vector<std::vector<int>> rounds;  // what each flush that ended covered
  std::vector<int> reported;             // durable callbacks, in order
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> flushes = 0;
  std::atomic<int> undone = 0;
  bool failFirst = false;
  FlushGroup group{[this]() -> Result<void> {
                     std::vector<int> seen;
                     {
                       std::lock_guard lock(mu);
                       seen = written;
                     }
                     if (flushes++ == 0) {
                       open.wait();
                       if (failFirst) return Fail(NewError("flush failed"));
                     }
                     std::lock_guard lock(mu);
                     rounds.push_back(seen);
                     return {};
                   },
                   [this] { ++undone; }};

  std::future<Result<void>> Write(int n) {
    return std::async(std::launch::async, [this, n] {
      return group.Commit(
          [&]() -> Result<void> {
            std::lock_guard lock(mu);
            written.push_back(n);
            return {};
          },
          [this, n] {
            std::lock_guard lock(mu);
            // Only a flush that began after the change may let it count.
            bool covered = false;
            for (const auto& r : rounds) covered = covered || std::find(r.begin(), r.end(), n) != r.end();
            EXPECT_TRUE(covered) << n;
            reported.push_back(n);
          });
    });
  }
  size_t Written() {
    std::lock_guard lock(mu);
    return written.size();
  }
};

TEST(Sync, FlushGroupWritersShareTheNextFlush) {
  GatedLog log;
  auto first = log.Write(1);
  while (log.flushes == 0) std::this_thread::yield();  // 1's flush is under way
  auto second = log.Write(2);
  auto third = log.Write(3);
  while (log.Written() < 3) std::this_thread::yield();
  log.gate.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(third.get());
  // 2 and 3 came while 1's flush ran, which may not count for them: they share
  // the one after it.
  EXPECT_EQ(log.flushes, 2);
  ASSERT_EQ(log.rounds.size(), 2u);
  EXPECT_EQ(log.rounds[0], std::vector<int>{1});
  EXPECT_EQ(log.reported, (std::vector<int>{1, log.written[1], log.written[2]}));
  EXPECT_EQ(log.undone, 0);
  log.group.WhenQuiet([] {});
}

TEST(Sync, FlushGroupFailedFlushFailsEveryoneItWouldCover) {
  GatedLog log;
  log.failFirst = true;
  auto first = log.Write(1);
  while (log.flushes == 0) std::this_thread::yield();
  auto second = log.Write(2);  // made while the failing flush ran: undone with it
  while (log.Written() < 2) std::this_thread::yield();
  log.gate.set_value();
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Text(), "flush failed");
  ASSERT_FALSE(r2);
  EXPECT_EQ(log.undone, 1);
  EXPECT_TRUE(log.reported.empty());
  // The group goes on: a later change gets a flush of its own.
  EXPECT_TRUE(log.Write(4).get());
  EXPECT_EQ(log.reported, std::vector<int>{4});
}

}  // namespace
}  // namespace qk
