// An append-only JSON Lines log: read whole at open (a torn last line is cut
// away), then appended to one flushed line at a time. Internal to the store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qk::store {

class LogFile {
 public:
  LogFile() = default;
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

  bool IsOpen() const { return fd_ >= 0; }
  // The length of the complete lines, which is where the next line goes.
  int64_t End() const { return end_; }

  // Writes line (which ends with its line feed) after the last complete line in
  // one write and flushes it to stable storage. On failure the file is cut back
  // to where it was, so a partial line never stays in front of a later one.
  Result<void> Append(std::string_view line);

  // Closes the file; a second Close does nothing.
  Result<void> Close();

 private:
  LogFile(int fd, std::string path, int64_t end) : fd_(fd), path_(std::move(path)), end_(end) {}
  int fd_ = -1;
  std::string path_;
  int64_t end_ = 0;
};

}  // namespace qk::store
