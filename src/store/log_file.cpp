#include "store/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/flush_group.h"
#include "platform/durable.h"
#include "platform/sys_error.h"

namespace qk::store {

const Error ErrLogClosed = NewError("the log is closed");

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

// fd, end and flushed are guarded by the group's lock; the flush itself runs
// outside it, and Close waits for it.
struct LogFile::State {
  State(int file, std::string name) : fd(file), path(std::move(name)) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  const std::string path;
  int64_t end = 0;      // the end of the written lines: where the next one goes
  int64_t flushed = 0;  // the end of the lines known to be on stable storage
  FlushGroup group{[this] { return platform::SyncFd(fd, path); },
                   // A flush failed: cut back to what is known to be on
                   // stable storage (best effort; a tail without a line
                   // feed is cut at the next open, and the next line
                   // overwrites from here anyway).
                   [this] {
                     (void)!::ftruncate(fd, flushed);
                     end = flushed;
                   }};
};

LogFile::LogFile() = default;
LogFile::LogFile(std::unique_ptr<State> s) : s_(std::move(s)) {}
LogFile::LogFile(LogFile&& o) noexcept = default;
LogFile& LogFile::operator=(LogFile&& o) noexcept = default;
LogFile::~LogFile() = default;

Result<LogFile> LogFile::Open(const std::string& path, const std::function<void(std::string_view)>& line) {
  // Not opened in append mode: every write goes to the end of the last
  // complete line, which a torn tail is not part of.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(platform::LastSysErr("open", path));
  auto state = std::make_unique<State>(fd, path);
  auto fail = [&](Error err) -> Result<LogFile> { return Fail(std::move(err)); };  // the state closes fd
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
  state->end = total;
  state->flushed = total;
  return LogFile(std::move(state));
}

Result<void> LogFile::Append(std::string_view data, std::function<void()> durable) {
  if (!s_) return Fail(ErrLogClosed);
  State& st = *s_;
  int64_t lineEnd = 0;  // read by durable, which runs before Commit returns
  return st.group.Commit(
      [&]() -> Result<void> {
        if (st.fd < 0) return Fail(ErrLogClosed);
        size_t done = 0;
        while (done < data.size()) {
          ssize_t n = ::pwrite(st.fd, data.data() + done, data.size() - done, st.end + static_cast<int64_t>(done));
          if (n < 0) {
            if (errno == EINTR) continue;
            Error err = platform::LastSysErr("write", st.path);
            // Nothing after this line was written: cut it alone.
            (void)!::ftruncate(st.fd, st.end);
            return Fail(err);
          }
          done += static_cast<size_t>(n);
        }
        st.end += static_cast<int64_t>(data.size());
        lineEnd = st.end;
        return {};
      },
      [&st, &lineEnd, durable = std::move(durable)] {
        st.flushed = std::max(st.flushed, lineEnd);
        if (durable) durable();
      });
}

Result<void> LogFile::Close() {
  if (!s_) return {};
  State& st = *s_;
  Result<void> closed;
  st.group.WhenQuiet([&] {
    if (st.fd < 0) return;
    int fd = st.fd;
    st.fd = -1;
    if (::close(fd) != 0) closed = Fail(platform::LastSysErr("close", st.path));
  });
  return closed;
}

}  // namespace qk::store
