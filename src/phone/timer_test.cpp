#include "phone/timer.h"

#include <atomic>

#include <gtest/gtest.h>

namespace qk::phone {
namespace {

using namespace std::chrono_literals;

TEST(Timer, FiresOnceUnlessStopped) {
  auto [done, finish] = WithCancel(Background());
  std::atomic<int> fired = 0;
  Timer t(20ms, [&, finish = finish] {
    ++fired;
    finish();
  });
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_FALSE(t.Stop());  // it had run
  EXPECT_EQ(fired, 1);

  // Stopped in time (nearly always; a loaded machine may stop it late, and
  // then it has run by the time Stop answers), it does not run once its time
  // has passed: a timer due after it has run.
  std::atomic<int> stoppedFired = 0;
  Timer s(200ms, [&] { ++stoppedFired; });
  bool stopped = s.Stop();
  auto [passed, pass] = WithCancel(Background());
  Timer later(250ms, [pass = pass] { pass(); });
  ASSERT_TRUE(passed.WaitFor(10s));
  EXPECT_EQ(stoppedFired, stopped ? 0 : 1) << stopped;
}

}  // namespace
}  // namespace qk::phone
