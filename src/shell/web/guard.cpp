#include "shell/web/guard.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace qk::web {

namespace {

constexpr std::string_view kThumbPrefix = "/t/";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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

bool reads(std::string_view method) { return method == "GET" || method == "HEAD"; }

// A browser names where a request comes from. Only the shell's own origin,
// or a request typed or opened by the user, passes.
bool foreign(const GuardConfig& config, const RequestFacts& r) {
  if (!r.secFetchSite.empty() && r.secFetchSite != "same-origin" && r.secFetchSite != "none") return true;
  if (!r.origin.empty()) {
    return std::none_of(config.hosts.begin(), config.hosts.end(),
                        [&](const std::string& h) { return r.origin == "http://" + h; });
  }
  return !reads(r.method) && !r.secFetchSite.empty() && r.secFetchSite != "same-origin";
}

// The secret of a thumbnail path: the segment after "/t/".
std::string_view thumbSecretOf(std::string_view path) {
  if (!path.starts_with(kThumbPrefix)) return {};
  path.remove_prefix(kThumbPrefix.size());
  return path.substr(0, path.find('/'));
}

}  // namespace

bool SameSecret(std::string_view a, std::string_view b) {
  // A secret's length is no secret; its bytes are.
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view ThumbPathOf(const GuardConfig& config, std::string_view path) {
  std::string_view secret = thumbSecretOf(path);
  if (!SameSecret(secret, config.thumbToken)) return {};
  return path.substr(kThumbPrefix.size() + secret.size());
}

Verdict Judge(const GuardConfig& config, const RequestFacts& r) {
  if (std::find(config.hosts.begin(), config.hosts.end(), r.host) == config.hosts.end()) return Verdict::kForeignHost;
  if (r.builtFile && reads(r.method)) return Verdict::kInterface;
  if (foreign(config, r)) return Verdict::kCrossOrigin;

  if (r.path.starts_with("/api/")) {
    std::string_view bearer = bearerOf(r.authorization);
    if (bearer.empty()) return Verdict::kNoToken;
    return SameSecret(bearer, config.token) ? Verdict::kApi : Verdict::kBadToken;
  }
  if (r.path.starts_with(kThumbPrefix)) {
    // The path must go on after the secret: "/t/<secret>" alone names nothing.
    if (ThumbPathOf(config, r.path).empty()) return Verdict::kBadToken;
    return Verdict::kThumb;
  }
  return Verdict::kNoToken;
}

}  // namespace qk::web
