#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bounded_queue.h"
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

}  // namespace
}  // namespace qk
