// Internal: connecting one resolved address with the dial limits.
#pragma once

#include <string_view>

#include "net/dial.h"
#include "platform/socket_api.h"

namespace qk::net::detail {

// Connects a new socket of the given family to addr, within opts.connectTimeout
// (or by `deadline`, whichever is earlier) and ctx. `label` names the target in
// errors ("127.0.0.1:443").
Result<Fd> ConnectAddr(const Context& ctx, int family, const sockaddr* addr, socklen_t len, std::string_view label,
                       const DialOptions& opts, Clock::time_point deadline);

}  // namespace qk::net::detail
