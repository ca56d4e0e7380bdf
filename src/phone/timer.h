// A one-shot timer on the shared context timer: runs fn once after d unless
// stopped first. Internal to the phone client.
#pragma once

#include <functional>

#include "base/context.h"

namespace qk::phone {

class Timer {
 public:
  Timer(Clock::duration d, std::function<void()> fn);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // Keeps fn from running (waiting for it if it is running right now); true
  // when it had not run.
  bool Stop();

 private:
  Canceler release_;
  Registration reg_;
  bool stopped_ = false;
  bool fired_ = false;
};

}  // namespace qk::phone
