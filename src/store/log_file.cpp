#include "store/log_file.h"

#include <vector>

#include "base/flush_group.h"
#include "platform/durable.h"
#include "platform/file.h"
#include "platform/path.h"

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

}  // namespace

// file, end and flushed are guarded by the group's lock; the flush itself
// runs outside it, and Close waits for it.
struct LogFile::State {
  explicit State(platform::File f) : file(std::move(f)) {}
  platform::File file;
  int64_t end = 0;      // the end of the written lines: where the next one goes
  int64_t flushed = 0;  // the end of the lines known to be on stable storage
  FlushGroup group{[this] { return file.Sync(); },
                   // A flush failed: cut back to what is known to be on
                   // stable storage (best effort; a tail without a line
                   // feed is cut at the next open, and the next line
                   // overwrites from here anyway).
                   [this] {
                     (void)file.Truncate(flushed);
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
  auto state = std::make_unique<State>(QK_TRY(platform::File::Open(path, platform::File::Mode::kReadWrite, 0600)));
  platform::File& file = state->file;
  auto fail = [&](Error err) -> Result<LogFile> { return Fail(std::move(err)); };  // the state closes the file
  // The name must outlast a power cut as much as the lines written into it,
  // also when an earlier run made the file and died before flushing its folder.
  if (auto r = platform::SyncDir(platform::ParentDir(path)); !r) return fail(r.error());

  std::vector<char> buf(kReadBuffer);
  std::string carry;  // the start of a line that continues past the buffer
  int64_t total = 0;  // bytes of complete lines so far
  int64_t size = 0;   // bytes read
  for (;;) {
    auto got = file.Read(std::span<char>(buf));
    if (!got) return fail(got.error());
    const size_t n = *got;
    if (n == 0) break;
    size += static_cast<int64_t>(n);
    std::string_view chunk(buf.data(), n);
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
    if (auto r = file.Truncate(total); !r) return fail(r.error());
    if (auto r = file.Sync(); !r) return fail(r.error());
  }
  if (auto r = file.Seek(total); !r) return fail(r.error());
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
        if (!st.file.IsOpen()) return Fail(ErrLogClosed);
        if (auto w = st.file.WriteAt(data, st.end); !w) {
          // Nothing after this line was written: cut it alone.
          (void)st.file.Truncate(st.end);
          return Fail(w.error());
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
  st.group.WhenQuiet([&] { closed = st.file.Close(); });
  return closed;
}

}  // namespace qk::store
