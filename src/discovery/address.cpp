#include "discovery/address.h"

#include "base/utf8.h"

#include "discovery/candidate.h"
#include "discovery/internal/host_port.h"

namespace qk::discovery {

namespace {

// Labels of 1 to 63 ASCII letters, digits or hyphens, joined by single dots, with one trailing dot
// allowed.
bool validHostName(std::string_view h) {
  // Digits and dots alone look like a broken IPv4 address.
  auto first = h.find_first_not_of("0123456789.");
  // "192.168.1" and "1.2.3." are refused here rather than read as names.
  if (first == std::string_view::npos) return false;
  if (h.find(':') != std::string_view::npos || h.starts_with('.') || h.ends_with("..")) return false;
  // ".." at the end was refused above, so at most one dot is removed.
  if (h.ends_with('.')) h.remove_suffix(1);
  for (;;) {
    auto dot = h.find('.');
    std::string_view label = h.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    h.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<HostPort> ParseAddress(std::string_view text) {
  text = TrimSpace(text);
  if (text.starts_with("https://")) text.remove_prefix(8);
  if (text.starts_with("http://")) text.remove_prefix(7);
  if (text.ends_with('/')) text.remove_suffix(1);
  // Inner spaces, paths, queries, fragments and user info are all refused.
  if (text.empty() || text.find_first_of(" /?#@") != std::string_view::npos) return Fail(ErrAddress);

  std::string_view host;
  int port = kDefaultPort;
  if (auto split = SplitHostPort(text)) {
    auto p = ParseDecimal(split->port);
    // Ports run from 1 to 65535; ParseDecimal accepts "+80" and "0080" as 80.
    if (!p || *p < 1 || *p > 65535) return Fail(ErrAddress);
    host = split->host;
    port = static_cast<int>(*p);
  } else {
    host = text;
    // Brackets without a port, as in "[fe80::1]", are unwrapped.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  // IP addresses are tried first so that IPv6 colons never reach the host name check.
  if (auto ip = CanonicalIp(host)) return HostPort{*ip, port};
  if (!validHostName(host)) return Fail(ErrAddress);
  return HostPort{std::string(host), port};
}

}  // namespace qk::discovery
