// Waiting for sockets to become ready: poll on POSIX, WSAPoll on Windows.
#pragma once

#include <chrono>
#include <span>

#include "base/result.h"
#include "platform/socket.h"

namespace qk::platform {

// What to wait for, and what happened.
inline constexpr short kPollIn = 1;
inline constexpr short kPollOut = 2;
inline constexpr short kPollError = 4;   // always reported, never asked for
inline constexpr short kPollHangup = 8;  // the same

struct PollItem {
  SocketHandle socket = kNoSocket;
  short events = 0;
  short revents = 0;
};

// Waits until one of items is ready or timeout passes (a negative one waits
// without a limit) and gives how many are ready; 0 after the timeout or an
// interruption by a signal, with every revents clear.
Result<int> Poll(std::span<PollItem> items, std::chrono::milliseconds timeout);

}  // namespace qk::platform
