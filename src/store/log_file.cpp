#include "store/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/durable.h"
#include "platform/sys_error.h"

namespace qk::store {
namespace {

constexpr size_t kReadBuffer = 64 * 1024;

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string parentOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

LogFile::LogFile(LogFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), end_(o.end_) { o.fd_ = -1; }

LogFile& LogFile::operator=(LogFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    end_ = o.end_;
    o.fd_ = -1;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LogFile> LogFile::Open(const std::string& path, const std::function<void(std::string_view)>& line) {
  // Not opened in append mode: every write goes to the end of the last
  // complete line, which a torn tail is not part of.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(platform::LastSysErr("open", path));
  LogFile log(fd, path, 0);
  auto fail = [&](Error err) -> Result<LogFile> {
    ::close(log.fd_);
    log.fd_ = -1;
    return Fail(std::move(err));
  };
  // The name must outlast a power cut as much as the lines written into it,
  // also when an earlier run made the file and died before flushing its folder.
  if (auto r = platform::SyncDir(parentOf(path)); !r) return fail(r.error());

  std::vector<char> buf(kReadBuffer);
  std::string carry;  // the start of a line that continues past the buffer
  int64_t total = 0;  // bytes of complete lines so far
  int64_t size = 0;   // bytes read
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::LastSysErr("read", path));
    }
    if (n == 0) break;
    size += n;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(chunk);
        break;
      }
      if (carry.empty()) {
        line(trimSpace(chunk.substr(0, nl)));
        total += static_cast<int64_t>(nl + 1);
      } else {
        carry.append(chunk.substr(0, nl));
        line(trimSpace(carry));
        total += static_cast<int64_t>(carry.size() + 1);
        carry.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  // What follows the last line feed was torn by an interrupted write: cut it,
  // whatever it holds, and make the cut last before anything is appended.
  if (total != size) {
    if (::ftruncate(fd, total) != 0) return fail(platform::LastSysErr("truncate", path));
    if (auto r = platform::SyncFd(fd, path); !r) return fail(r.error());
  }
  if (::lseek(fd, total, SEEK_SET) < 0) return fail(platform::LastSysErr("seek", path));
  log.end_ = total;
  return log;
}

Result<void> LogFile::Append(std::string_view data) {
  auto undo = [&](Error err) -> Result<void> {
    // Best effort: the next append overwrites from end_ anyway, and a tail
    // without a line feed is cut at the next open.
    (void)!::ftruncate(fd_, end_);
    return Fail(std::move(err));
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, end_ + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return undo(platform::LastSysErr("write", path_));
    }
    done += static_cast<size_t>(n);
  }
  if (auto r = platform::SyncFd(fd_, path_); !r) return undo(r.error());
  end_ += static_cast<int64_t>(data.size());
  return {};
}

Result<void> LogFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(platform::LastSysErr("close", path_));
  return {};
}

}  // namespace qk::store
