#include "usbmux/internal/packet.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "net/dial.h"
#include "platform/sys_error.h"

namespace qk::usbmux {
namespace {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kTypePlist = 8;

void PutLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t LE32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= uint32_t(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// Waits for a socket to be ready, or for a context to end (an eventfd that
// the context's OnDone signals). The socket stays as it is, blocking or not:
// reads and writes after a wait use MSG_DONTWAIT.
class Waiter {
 public:
  Waiter(const Context& ctx, int fd) : ctx_(ctx), fd_(fd), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!wake_) return;
    int wfd = wake_.Get();
    reg_ = ctx.OnDone([wfd] {
      uint64_t one = 1;
      (void)!::write(wfd, &one, sizeof one);
    });
  }

  int Fd() const { return fd_; }

  Result<void> Await(short events, std::string_view op) {
    if (!wake_) return Fail(platform::LastSysErr("eventfd", ""));
    for (;;) {
      if (auto e = ctx_.Err()) return Fail(Errorf("{} the multiplexer: {}", op, Wrap(*e)));
      pollfd fds[2] = {{fd_, events, 0}, {wake_.Get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(platform::LastSysErr("poll", ""));
      }
      if (fds[1].revents) continue;  // the context's end, reported above
      if (fds[0].revents) return {};
    }
  }

 private:
  const Context& ctx_;
  int fd_;
  net::Fd wake_;
  Registration reg_;
};

Result<void> WriteAll(Waiter& w, std::string_view data) {
  while (!data.empty()) {
    QK_TRY(w.Await(POLLOUT, "write to"));
    ssize_t n = ::send(w.Fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(platform::LastSysErr("write to the multiplexer", ""));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> ReadFull(Waiter& w, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    QK_TRY(w.Await(POLLIN, "read from"));
    ssize_t n = ::recv(w.Fd(), buf.data() + got, buf.size() - got, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(platform::LastSysErr("read from the multiplexer", ""));
    }
    if (n == 0) {
      return Fail(Errorf("read from the multiplexer: the connection closed after {} of {} bytes", got, buf.size()));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> WritePacket(const Context& ctx, int fd, uint32_t tag, std::string_view payload) {
  std::string buf(kHeaderSize, '\0');
  PutLE32(buf.data(), static_cast<uint32_t>(payload.size() + kHeaderSize));
  PutLE32(buf.data() + 4, kVersion);
  PutLE32(buf.data() + 8, kTypePlist);
  PutLE32(buf.data() + 12, tag);
  buf += payload;
  Waiter w(ctx, fd);
  return WriteAll(w, buf);
}

Result<Packet> ReadPacket(const Context& ctx, int fd) {
  Waiter w(ctx, fd);
  char header[kHeaderSize];
  QK_TRY(ReadFull(w, header));
  uint32_t length = LE32(header);
  if (length < kHeaderSize || length > kMaxPacket) return Fail(Errorf("usbmux: packet of {} bytes", length));
  uint32_t version = LE32(header + 4), type = LE32(header + 8);
  if (version != kVersion || type != kTypePlist) {
    return Fail(Errorf("usbmux: packet version {} type {}", version, type));
  }
  Packet p;
  p.tag = LE32(header + 12);
  p.payload.resize(length - kHeaderSize);
  QK_TRY(ReadFull(w, p.payload));
  return p;
}

Result<plist::Dict> Exchange(const Context& ctx, int fd, uint32_t tag, const plist::Dict& message,
                             const ExchangeOptions& opts) {
  // The limit lives in a derived context, never on the socket, so there is
  // nothing to clear when the exchange ends.
  auto [limited, stop] = ctx.Deadline() ? WithCancel(ctx) : WithTimeout(ctx, opts.timeout);
  struct StopOnExit {
    Canceler c;
    ~StopOnExit() { c(); }
  } stopOnExit{stop};

  std::string payload = QK_TRY(plist::Encode(message));
  QK_TRY(WritePacket(limited, fd, tag, payload));
  Packet answer = QK_TRY(ReadPacket(limited, fd));
  if (answer.tag != tag) return Fail(Errorf("usbmux: answer to tag {}, expected {}", answer.tag, tag));
  plist::Value value = QK_TRY(plist::Decode(answer.payload));
  auto* dict = std::get_if<plist::Dict>(&value.v);
  if (!dict) return Fail(NewError("usbmux: the answer is not a dictionary"));
  return std::move(*dict);
}

}  // namespace qk::usbmux
