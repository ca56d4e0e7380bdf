// Who may talk to the web shell. It listens on loopback, where every local
// program and every page the browser shows can reach it, so every request
// must name the shell's own address as its Host (a rebound DNS name never
// matches), and everything beyond the built interface needs a secret that the
// browser never sends on its own: the API takes the per-run token as a Bearer
// header, and thumbnails take a second, thumbnail-only secret in their path,
// since an image cannot carry a header. No cookie is ever set: a browser
// sends cookies by host, not by port, so any other server on 127.0.0.1 that
// it visits would receive them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qk::web {

struct GuardConfig {
  std::string token;       // the API's
  std::string thumbToken;  // thumbnails': "/t/<thumbToken>/thumb/..."
  // Accepted Host values ("127.0.0.1:<port>"); the first is the shell's own.
  std::vector<std::string> hosts;
};

// What the guard needs of a request; empty views for absent headers.
struct RequestFacts {
  std::string_view method{};
  std::string_view path{};  // without the query
  bool builtFile = false;   // the path names a file of the built interface
  std::string_view host{};
  std::string_view origin{};
  std::string_view secFetchSite{};
  std::string_view authorization{};
};

enum class Verdict {
  kInterface,    // a built file: public, the page itself holds no secret
  kApi,          // the token came with an API request
  kThumb,        // the thumbnail secret came in the path
  kForeignHost,  // 403: the Host is not the shell's (DNS rebinding)
  kCrossOrigin,  // 403: another origin, or another site, asks
  kNoToken,      // 401
  kBadToken,     // 401
};

Verdict Judge(const GuardConfig& config, const RequestFacts& request);

// The path that the thumbnail secret's prefix leaves for the thumbnail
// endpoint ("/thumb/D/A"), for a request judged kThumb.
std::string_view ThumbPathOf(const GuardConfig& config, std::string_view path);

// Equality that takes the same time wherever the first difference lies.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace qk::web
