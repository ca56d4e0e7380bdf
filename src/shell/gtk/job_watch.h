// What the desktop window tells of the jobs: which transfer or deletion has
// just ended in a way worth a notification, read from the events on their
// way to the page and from the answers of Delete calls.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/gtk/event_queue.h"
#include "shell/gtk/method_channel.h"

namespace qk::gtk {

// A job's end: "transfer" with the job's last Progress, or "delete" with a
// DeleteEvent ({device, result, error}), as the page reads them.
struct JobEnd {
  std::string kind;
  nlohmann::json payload;
};

class JobWatch {
 public:
  // An event went to the page. A transfer ends when it is verified, when
  // some items failed, or when an error stopped it (a pause the person asked
  // for is no end to tell); an automatic deletion ends with its "delete".
  std::optional<JobEnd> OnEvent(const EventQueue::Event& event);
  // A Delete call for the phone deviceId was answered.
  std::optional<JobEnd> OnDeleteAnswer(const std::string& deviceId, const Answer& answer);
  // The last transfer frame said the job runs.
  bool TransferRunning() const { return transferRunning_; }

 private:
  bool transferRunning_ = false;
};

}  // namespace qk::gtk
