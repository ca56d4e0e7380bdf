#include "shell/web/guard.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace qk::web {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return {};
}

std::string_view bearerOf(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";  // the scheme's name is case-insensitive
  if (header.size() < kScheme.size()) return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return {};
  }
  return trim(header.substr(kScheme.size()));
}

bool isPage(std::string_view path) { return path == "/" || path == "/index.html"; }

bool reads(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

bool SameSecret(std::string_view a, std::string_view b) {
  // The token's length is no secret; its bytes are.
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string SessionCookie(const GuardConfig& config) {
  return config.cookieName + "=" + config.token + "; Path=/; HttpOnly; SameSite=Strict";
}

Verdict Judge(const GuardConfig& config, const RequestFacts& r) {
  if (std::find(config.hosts.begin(), config.hosts.end(), r.host) == config.hosts.end()) return Verdict::kForeignHost;

  // A browser names where a request comes from. Cookies ignore ports, so a
  // page on another loopback port is "same-site" and would send ours along:
  // only the shell's own origin, or a request typed by the user, passes.
  if (!r.secFetchSite.empty() && r.secFetchSite != "same-origin" && r.secFetchSite != "none") {
    return Verdict::kCrossOrigin;
  }
  if (!r.origin.empty()) {
    bool own = std::any_of(config.hosts.begin(), config.hosts.end(),
                           [&](const std::string& h) { return r.origin == "http://" + h; });
    if (!own) return Verdict::kCrossOrigin;
  } else if (!reads(r.method) && !r.secFetchSite.empty() && r.secFetchSite != "same-origin") {
    return Verdict::kCrossOrigin;
  }

  if (std::string_view bearer = bearerOf(r.authorization); !bearer.empty()) {
    return SameSecret(bearer, config.token) ? Verdict::kPass : Verdict::kBadToken;
  }
  if (std::string_view cookie = cookieValue(r.cookie, config.cookieName); !cookie.empty()) {
    if (SameSecret(cookie, config.token)) return Verdict::kPass;
    // A stale cookie from an earlier run: the link's token may still admit.
    if (r.queryToken.empty()) return Verdict::kBadToken;
  }
  if (!r.queryToken.empty()) {
    // The link carries the token once, to the page, which trades it for the
    // cookie and drops it from the address bar.
    if (!reads(r.method) || !isPage(r.path)) return Verdict::kNoToken;
    return SameSecret(r.queryToken, config.token) ? Verdict::kSetCookie : Verdict::kBadToken;
  }
  return Verdict::kNoToken;
}

}  // namespace qk::web
