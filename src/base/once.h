// Once runs a function the first time Do is called, however many threads call it.
#pragma once

#include <mutex>
#include <utility>

namespace qk {

class Once {
 public:
  template <class F>
  void Do(F&& f) {
    std::call_once(flag_, std::forward<F>(f));
  }

 private:
  std::once_flag flag_;
};

}  // namespace qk
