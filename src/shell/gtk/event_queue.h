// The events on their way from the session's threads to the page. The page
// takes them in batches, one batch at a time, and may fall behind (a busy
// script, a loaded machine): what waits here stays small. A "transfer" frame
// of a job that is still running is folded into the frame waiting before it
// when that one is of the same phone and running too: the later numbers win
// and the marks of both are kept, the later mark of an item winning. Every
// other event (a change of state, the last frame of a job, a "delete") is
// kept as it is and in its place, so at most one running frame waits between
// two of them, whatever the job's size.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qk::gtk {

class EventQueue {
 public:
  struct Event {
    std::string name;
    std::string json;
  };

  // Adds an event; from any thread, without waiting for the page. Gives true
  // when nobody is taking events now: the caller then arranges for Take to
  // be called.
  bool Push(std::string_view name, std::string json);
  // Everything waiting, in order. When nothing waits, the taker is done and
  // the next Push gives true again.
  std::vector<Event> Take();
  // Events waiting now.
  size_t Size() const;

 private:
  struct Waiting {
    std::string name;
    std::string json;                       // as pushed, unless folded into
    std::optional<nlohmann::json> frame{};  // a running transfer frame, read
  };

  mutable std::mutex mu_;
  std::deque<Waiting> waiting_;
  bool taking_ = false;
};

}  // namespace qk::gtk
