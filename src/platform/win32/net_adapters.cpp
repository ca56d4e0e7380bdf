#include "platform/net_adapters.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <optional>

#include "platform/sys_error.h"
#include "platform/win32/internal/adapters_info.h"
#include "platform/win32/utf16.h"

namespace qk::platform {
namespace detail {
namespace {

constexpr ULONG kFirstSize = 16384;
constexpr int kMaxCalls = 4;

// A fixed char field up to its first zero byte.
template <size_t N>
std::string_view fieldText(const char (&field)[N]) {
  return std::string_view(field, ::strnlen(field, N));
}

// The adapter's texts are in the system's ANSI code page; the program's are
// UTF-8.
std::string fromAnsi(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::string(text);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  auto utf8 = Utf8(wide);
  return utf8 ? std::move(*utf8) : std::string(text);
}

// A dotted IPv4 text; nullopt for anything else.
std::optional<Ipv4> parseIpv4(const IP_ADDRESS_STRING& s) {
  std::string text(fieldText(s.String));
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ::ntohl(a.s_addr);
}

}  // namespace

Result<std::vector<uint64_t>> ReadAdaptersInfo(const AdaptersInfoCall& call) {
  ULONG size = kFirstSize;
  for (int calls = 1;; ++calls) {
    // 8-byte words keep the records aligned.
    std::vector<uint64_t> buf((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    ULONG asked = size;
    ULONG rc = call(reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()), &asked);
    if (rc == ERROR_SUCCESS) return buf;
    // No adapter at all is an empty list, not a failure.
    if (rc == ERROR_NO_DATA) return std::vector<uint64_t>{};
    if (rc != ERROR_BUFFER_OVERFLOW || calls == kMaxCalls) return Fail(SysErr("GetAdaptersInfo", "", rc));
    size = asked;
  }
}

std::vector<NetAdapter> WalkAdaptersInfo(const IP_ADAPTER_INFO* first) {
  std::vector<NetAdapter> out;
  for (const IP_ADAPTER_INFO* a = first; a; a = a->Next) {
    if (a->Type == MIB_IF_TYPE_LOOPBACK) continue;
    NetAdapter adapter;
    adapter.name = fromAnsi(fieldText(a->AdapterName));
    adapter.desc = fromAnsi(fieldText(a->Description));
    for (const IP_ADDR_STRING* ip = &a->IpAddressList; ip; ip = ip->Next) {
      auto addr = parseIpv4(ip->IpAddress);
      auto mask = parseIpv4(ip->IpMask);
      if (addr && mask && *addr != 0) adapter.addrs.push_back(Ipv4Net{*addr, *mask});
    }
    for (const IP_ADDR_STRING* gw = &a->GatewayList; gw; gw = gw->Next) {
      auto addr = parseIpv4(gw->IpAddress);
      if (addr && *addr != 0) adapter.gateways.push_back(*addr);
    }
    out.push_back(std::move(adapter));
  }
  return out;
}

}  // namespace detail

Result<std::vector<NetAdapter>> NetAdapters() {
  // Reading the list asks the system only; nothing goes onto the network.
  auto buf =
      QK_TRY(detail::ReadAdaptersInfo([](IP_ADAPTER_INFO* b, ULONG* size) { return ::GetAdaptersInfo(b, size); }));
  if (buf.empty()) return std::vector<NetAdapter>{};
  return detail::WalkAdaptersInfo(reinterpret_cast<const IP_ADAPTER_INFO*>(buf.data()));
}

}  // namespace qk::platform
