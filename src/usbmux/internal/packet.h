// Packets of the multiplexer protocol and one request-answer exchange, on a
// connected socket, bounded by a context.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/socket.h"
#include "usbmux/internal/plist.h"

namespace qk::usbmux {

// Packet lengths, the 16-byte header included.
inline constexpr uint32_t kHeaderSize = 16;
inline constexpr uint32_t kMaxPacket = 1 << 20;

struct Packet {
  uint32_t tag = 0;
  std::string payload;
};

// On a blocking socket, which is blocking again when they return.

// Writes header and payload from one buffer.
Result<void> WritePacket(const Context& ctx, platform::SocketHandle fd, uint32_t tag, std::string_view payload);

// Reads one packet; refuses a length outside 16..1 MiB, a version other than 1
// and a type other than 8 (an XML property list) before reading the payload.
Result<Packet> ReadPacket(const Context& ctx, platform::SocketHandle fd);

struct ExchangeOptions {
  // The limit for one exchange when the caller's context has no deadline.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

// Sends message with tag and gives the answer's dictionary. The limit is
// ctx's deadline, or opts.timeout when ctx has none; nothing of it stays on
// the socket afterwards.
Result<plist::Dict> Exchange(const Context& ctx, platform::SocketHandle fd, uint32_t tag, const plist::Dict& message,
                             const ExchangeOptions& opts = {});

}  // namespace qk::usbmux
