// Keeps the computer from going to sleep on its own while long work runs (a
// transfer, a deletion on the phone): a laptop left alone would otherwise
// suspend in the middle of a copy. The screen may still go dark, and the
// person may still put the computer to sleep.
//
// On Windows the thread's execution state (SetThreadExecutionState with
// ES_SYSTEM_REQUIRED); on Linux a lock of the login manager (logind's Inhibit
// on the system bus, for idle and sleep), held as long as the descriptor it
// gives is open. Where neither is to be had the work goes on regardless:
// staying awake is a courtesy, never a reason to fail.
#pragma once

namespace qk::platform {

// One hold for the life of the object. Holds nest; the computer may sleep
// again once the last one is gone. A hold is made and ended on one thread
// (Windows ties the state to the thread that set it).
class KeepAwake {
 public:
  KeepAwake();
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
};

}  // namespace qk::platform
