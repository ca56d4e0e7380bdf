/*
 * Frames usbmux messages on a socket as a header of four little-endian 32-bit words (total length,
 * version, type, tag) followed by the payload. WritePacket and ReadPacket each hold one Waiter for
 * the whole transfer. That keeps the socket non-blocking and puts a poll before every send or
 * receive, a poll that also watches for the context's end. Exchange encodes a dictionary, writes
 * it under a tag and reads one packet back. It requires the same tag and a dictionary answer, all
 * under a derived context that bounds the exchange.
 */
#include "usbmux/internal/packet.h"

#include <cstring>
#include <span>

#include "platform/poll.h"
#include "platform/wake.h"

namespace qk::usbmux {
namespace {

// Written into every header and required in every header read; ReadPacket rejects any other
// version or type.
constexpr uint32_t kVersion = 1;
constexpr uint32_t kTypePlist = 8;

// Writes v least significant byte first whatever the host byte order, so 20 becomes the bytes 14
// 00 00 00 in hex.
void putLe32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The cast through uint8_t keeps a byte of 0x80 or more from sign-extending where char is signed.
uint32_t le32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= uint32_t(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// Waits for a socket to be ready, or for a context to end (a wake-up that the
// context's OnDone signals). The socket is non-blocking while the waiter
// lives, so a read or write after a wait never blocks, and blocking again
// afterwards.
class Waiter {
 public:
  // When the wake handle cannot be opened, the socket mode is left alone and every Await returns
  // that error.
  Waiter(const Context& ctx, platform::SocketHandle fd) : ctx_(ctx), fd_(fd), wake_(platform::Wake::Open()) {
    if (!wake_) return;
    nonBlocking_ = platform::SetNonBlocking(fd_, true);
    reg_ = ctx.OnDone([w = &*wake_] { w->Signal(); });
  }
  // Stops the callback first, then restores blocking mode only if this waiter managed to switch it
  // off.
  ~Waiter() {
    reg_.Stop();
    if (nonBlocking_) (void)platform::SetNonBlocking(fd_, false);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  platform::SocketHandle Fd() const { return fd_; }

  // The infinite timeout means Poll returns only for socket readiness or the wake-up. A wake-up
  // loops back to ctx_.Err(), which turns the context's end into an error prefixed by op, e.g.
  // "read from the multiplexer: ...".
  Result<void> Await(short events, std::string_view op) {
    if (!wake_) return Fail(wake_.error());
    if (!nonBlocking_) return Fail(nonBlocking_.error());
    for (;;) {
      if (auto e = ctx_.Err()) return Fail(Errorf("{} the multiplexer: {}", op, Wrap(*e)));
      platform::PollItem items[2] = {{fd_, events, 0}, {wake_->Handle(), platform::kPollIn, 0}};
      QK_TRY(platform::Poll(items, std::chrono::milliseconds(-1)));
      if (items[1].revents) continue;  // the context's end, reported above
      if (items[0].revents) return {};
    }
  }

 private:
  const Context& ctx_;
  platform::SocketHandle fd_;
  Result<platform::Wake> wake_;
  Result<void> nonBlocking_;
  Registration reg_;
};

// A partial send only shortens data, and a retry code goes back to waiting, so the loop ends when
// every byte is out or on a real error.
Result<void> writeAll(Waiter& w, std::string_view data) {
  while (!data.empty()) {
    QK_TRY(w.Await(platform::kPollOut, "write to"));
    auto n = platform::SendSome(w.Fd(), data.data(), data.size());
    if (n < 0) {
      int code = platform::LastSocketCode();
      if (platform::IsRetry(code)) continue;
      return Fail(platform::SocketErr("write to the multiplexer", code));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Fills buf exactly. A zero-byte receive means the peer closed, and the error says how much
// arrived, e.g. 10 of 16 for a cut header.
Result<void> readFull(Waiter& w, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    QK_TRY(w.Await(platform::kPollIn, "read from"));
    auto n = platform::RecvSome(w.Fd(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      int code = platform::LastSocketCode();
      if (platform::IsRetry(code)) continue;
      return Fail(platform::SocketErr("read from the multiplexer", code));
    }
    if (n == 0) {
      return Fail(Errorf("read from the multiplexer: the connection closed after {} of {} bytes", got, buf.size()));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// The length word counts the header too, so a 4-byte payload gives 20.
Result<void> WritePacket(const Context& ctx, platform::SocketHandle fd, uint32_t tag, std::string_view payload) {
  std::string buf(kHeaderSize, '\0');
  putLe32(buf.data(), static_cast<uint32_t>(payload.size() + kHeaderSize));
  putLe32(buf.data() + 4, kVersion);
  putLe32(buf.data() + 8, kTypePlist);
  putLe32(buf.data() + 12, tag);
  buf += payload;
  Waiter w(ctx, fd);
  return writeAll(w, buf);
}

// The length is checked before the payload is allocated: it must cover the header and stay within
// kMaxPacket, so 0xFFFFFFFF fails without a resize. A length equal to kHeaderSize gives an empty
// payload.
Result<Packet> ReadPacket(const Context& ctx, platform::SocketHandle fd) {
  Waiter w(ctx, fd);
  char header[kHeaderSize];
  QK_TRY(readFull(w, header));
  uint32_t length = le32(header);
  if (length < kHeaderSize || length > kMaxPacket) return Fail(Errorf("usbmux: packet of {} bytes", length));
  uint32_t version = le32(header + 4), type = le32(header + 8);
  if (version != kVersion || type != kTypePlist) {
    return Fail(Errorf("usbmux: packet version {} type {}", version, type));
  }
  Packet p;
  p.tag = le32(header + 12);
  p.payload.resize(length - kHeaderSize);
  QK_TRY(readFull(w, p.payload));
  return p;
}

// A deadline already on ctx wins and opts.timeout is ignored. Otherwise opts.timeout bounds the
// write and the read together.
Result<plist::Dict> Exchange(const Context& ctx, platform::SocketHandle fd, uint32_t tag, const plist::Dict& message,
                             const ExchangeOptions& opts) {
  // The limit lives in a derived context, never on the socket, so there is
  // nothing to clear when the exchange ends.
  auto [limited, stop] = ctx.Deadline() ? WithCancel(ctx) : WithTimeout(ctx, opts.timeout);
  // Cancels the derived context on every return, including the early ones through QK_TRY.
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
