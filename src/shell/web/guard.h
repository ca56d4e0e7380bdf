// Who may talk to the web shell. It listens on loopback, where every local
// program and every page the browser shows can reach it, so each request must
// carry the per-run token, name the shell's own address as its Host (a
// rebound DNS name never matches) and, when it changes anything, come from the
// shell's own origin.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qk::web {

struct GuardConfig {
  std::string token;
  // Accepted Host values ("127.0.0.1:<port>"); the first is the shell's own.
  std::vector<std::string> hosts;
  // Name of the cookie that carries the token after the first visit. It holds
  // the port because browsers share cookies across ports of one host.
  std::string cookieName;
};

// What the guard needs of a request; empty views for absent headers.
struct RequestFacts {
  std::string_view method{};
  std::string_view path{};        // without the query
  std::string_view queryToken{};  // the "token" query parameter, decoded
  std::string_view host{};
  std::string_view origin{};
  std::string_view secFetchSite{};
  std::string_view cookie{};
  std::string_view authorization{};
};

enum class Verdict {
  kPass,
  kForeignHost,  // 403: the Host is not the shell's (DNS rebinding)
  kCrossOrigin,  // 403: another origin, or another site, asks
  kNoToken,      // 401
  kBadToken,     // 401
  kSetCookie,    // 303 to the same page without the token, setting the cookie
};

Verdict Judge(const GuardConfig& config, const RequestFacts& request);

// The cookie's Set-Cookie value.
std::string SessionCookie(const GuardConfig& config);

// Equality that takes the same time wherever the first difference lies.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace qk::web
