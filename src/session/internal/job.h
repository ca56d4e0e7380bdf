// The transfer job: every field is read and written only under the session's
// mu_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "protocol/records.h"
#include "session/records.h"

namespace qk::session::internal {

struct Sample {
  Clock::time_point at;
  int64_t bytes = 0;  // finished + current at that time
};

struct Job {
  std::string device;
  std::vector<protocol::Asset> assets;  // oldest first
  size_t next = 0;                      // the next asset to fetch; assets finished
  JobState state = JobState::kRunning;
  std::optional<Code> errCode;  // what stopped the job
  Canceler cancel;              // of the running task's context
  Context done = Background();  // ends when the running task has ended
  Canceler closeDone;
  std::vector<std::string> failed;
  std::vector<std::string> safe;
  int64_t safeBytes = 0;
  int64_t finished = 0;
  int64_t current = 0;
  int64_t bytesTotal = 0;
  std::string file;
  std::deque<Sample> samples;
  std::map<std::string, Mark> marks;     // since the last event
  std::map<std::string, Mark> allMarks;  // every asset's mark now; none when cleared
  std::optional<Clock::time_point> lastEmit;

  bool Running() const { return state == JobState::kRunning; }
  // Marks an asset, for the next event and for whoever asks.
  void SetMark(const std::string& id, Mark m) {
    marks[id] = m;
    if (m == Mark::kCleared) {
      allMarks.erase(id);
    } else {
      allMarks[id] = m;
    }
  }
};

}  // namespace qk::session::internal
