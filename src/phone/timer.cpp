#include "phone/timer.h"

#include <memory>

namespace qk::phone {

Timer::Timer(Clock::duration d, std::function<void()> fn) {
  auto [ctx, release] = WithTimeout(Background(), d);
  release_ = release;
  // Only the deadline runs fn; releasing the context on Stop does not.
  reg_ = ctx.OnDone([ctx, fn = std::move(fn)] {
    if (Is(ctx.Err(), ErrDeadlineExceeded)) fn();
  });
}

bool Timer::Stop() {
  if (!stopped_) {
    stopped_ = true;
    fired_ = !reg_.Stop();
    release_();
  }
  return !fired_;
}

}  // namespace qk::phone
