// The pieces of the Windows adapter list, separate so tests can drive the
// buffer-growing loop and the walk with lists of their own.
#pragma once

// clang-format off
#include <winsock2.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdint>
#include <functional>
#include <vector>

#include "base/result.h"
#include "platform/net_adapters.h"

namespace qk::platform::detail {

// One call of GetAdaptersInfo: fills the buffer of *size bytes, or answers
// ERROR_BUFFER_OVERFLOW and sets *size to what it needs.
using AdaptersInfoCall = std::function<ULONG(IP_ADAPTER_INFO* buf, ULONG* size)>;

// The list's bytes: a buffer of 16,384 bytes first, then one of the size the
// call asked for, up to 4 calls; a fourth overflow fails with
// ERROR_BUFFER_OVERFLOW. Empty when the system has no adapter.
Result<std::vector<uint64_t>> ReadAdaptersInfo(const AdaptersInfoCall& call);

// The adapters of the list, in its order: name and description up to the
// first zero byte of their fields, IPv4 address and mask pairs without
// 0.0.0.0, gateways without 0.0.0.0; loopback adapters left out.
std::vector<NetAdapter> WalkAdaptersInfo(const IP_ADAPTER_INFO* first);

}  // namespace qk::platform::detail
