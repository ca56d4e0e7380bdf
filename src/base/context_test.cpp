/*
 * Exercises contexts. Cancellation travels from parent to children and never up, and an ended
 * parent's reason reaches new children. Deadlines end with ErrDeadlineExceeded, later reasons do
 * not replace the first, and a child keeps the earlier of its own and its parent's deadline.
 * OnDone callbacks run once, can be dropped, and are waited for by Stop. One test repeats
 * cancellation racing with registration on several threads.
 */
#include "base/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qk {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The grandchild's own hour never matters; it ends through the child, with the child's reason.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Err());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  cancel_parent();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
}

TEST(Context, ChildOfEndedParentIsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel.Cancel(NewError("phone gone"));
  // Made after the parent ended, the child starts out ended with the parent's cause text.
  auto [child, unused] = WithCancel(parent);
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->Text(), "phone gone");
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_FALSE(ctx.Err());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();  // later reasons do not replace the first
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Background(), 20ms);
  // Asking for an hour under a 20ms parent gives exactly the parent's deadline.
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  auto [shorter, c3] = WithTimeout(Background(), 1h);
  // The inner, shorter deadline is kept, and its end does not reach shorter.
  auto [inner, c4] = WithTimeout(shorter, 10ms);
  EXPECT_LT(*inner.Deadline(), *shorter.Deadline());
  EXPECT_TRUE(inner.WaitFor(5s));
  EXPECT_FALSE(shorter.Err());
}

TEST(Context, CancelCauseIsTheReason) {
  const Error why = NewError("user pressed stop");
  auto [ctx, cancel] = WithCancelCause(Background());
  cancel.Cancel(why);
  EXPECT_TRUE(Is(ctx.Err(), why));
  EXPECT_TRUE(Is(Sleep(ctx, 1h).error(), why));
}

TEST(Context, OnDoneRunsOnceAndCanBeDropped) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> kept = 0, dropped = 0;
  auto keep = ctx.OnDone([&] { ++kept; });
  auto drop = ctx.OnDone([&] { ++dropped; });
  EXPECT_TRUE(drop.Stop());
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // A callback that already ran cannot be removed, so Stop is false.
  EXPECT_FALSE(keep.Stop());
  int late = 0;
  auto after = ctx.OnDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, DestroyedRegistrationDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Background());
  int ran = 0;
  {
    // Destroying the registration at the end of this block stops the callback before cancel runs.
    auto r = ctx.OnDone([&] { ++ran; });
  }
  cancel();
  EXPECT_EQ(ran, 0);
}

// Under TSan: cancellation from other threads racing with registration,
// dropping, deadlines and children.
TEST(Context, ConcurrentCancelAndCallbacks) {
  // Each round, four threads make children with timeouts of 1, 51, 101 and 151 microseconds, and
  // the odd threads wait for the end so their callbacks have run. Every callback either ran and
  // its Stop returned false, or was removed and its Stop returned true, so ran must equal
  // notStopped.
  for (int round = 0; round < 200; ++round) {
    auto [root, cancel] = WithCancel(Background());
    std::atomic<int> ran = 0, notStopped = 0;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t, root = root] {
        auto [child, cancel_child] = WithTimeout(root, std::chrono::microseconds(50 * t + 1));
        auto reg = child.OnDone([&] { ++ran; });
        if (t % 2 == 1) child.Wait();
        // Stop removes a callback that has not started, or waits for one that has.
        if (!reg.Stop()) ++notStopped;
      });
    }
    std::jthread canceller([&] { cancel(); });
    // Clearing the vector joins every thread before the counts are compared.
    threads.clear();
    canceller.join();
    EXPECT_EQ(ran.load(), notStopped.load());
  }
}

TEST(Context, StopWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> started = false, finished = false;
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::jthread t([&] { cancel(); });
  while (!started) std::this_thread::yield();
  // The spin on started ensures the callback is already running on t, so Stop here must wait for
  // it, and finished is true afterwards.
  reg.Stop();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace qk
