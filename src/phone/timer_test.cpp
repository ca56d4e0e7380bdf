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

  std::atomic<int> stoppedFired = 0;
  Timer s(50ms, [&] { ++stoppedFired; });
  EXPECT_TRUE(s.Stop());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(stoppedFired, 0);
}

}  // namespace
}  // namespace qk::phone
