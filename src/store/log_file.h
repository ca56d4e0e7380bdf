// An append-only JSON Lines log: read whole at open (a torn last line is cut
// away), then appended to; lines appended at about the same moment share one
// flush. Internal to the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qk::store {

// Append after Close.
extern const Error ErrLogClosed;

class LogFile {
 public:
  LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  LogFile(LogFile&& o) noexcept;
  LogFile& operator=(LogFile&& o) noexcept;
  ~LogFile();

  // Opens path for reading and writing (made 0600 when missing), passes every
  // complete line, stripped of surrounding white space, to line, and cuts the
  // bytes after the last line feed. Later appends continue right after the last
  // complete line.
  static Result<LogFile> Open(const std::string& path, const std::function<void(std::string_view)>& line);

  // Writes lines (one or more, each ending with its line feed) after the last
  // complete line in one write and returns once they are on stable storage; appends of other
  // threads in the meantime share the flush. durable runs once the line is
  // flushed, in the order of the lines, before Append returns (not on
  // failure), so what it tells memory never runs ahead of the file. On failure
  // the file is cut back to its last flushed line, so a partial line never
  // stays in front of a later one. Safe to call from several threads.
  Result<void> Append(std::string_view lines, std::function<void()> durable = {});

  // Closes the file once no flush is under way; a second Close does nothing.
  Result<void> Close();

 private:
  struct State;
  explicit LogFile(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace qk::store
