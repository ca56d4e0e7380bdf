// The laptop's client of one phone's HTTPS API, pinned to the certificate seen
// when pairing. Safe for use by many tasks at once; at most 4 connections.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/dial.h"
#include "net/http_client.h"
#include "phone/body.h"
#include "phone/errors.h"
#include "phone/options.h"
#include "protocol/records.h"

namespace qk::phone {

class Client;

// A client pinned to fingerprint that sends token (when not empty) with every
// request. Without dial it dials TCP itself.
Client New(std::string addr, std::string fingerprint, std::string token, net::DialFunc dial = {},
           const Options& opts = {});

// What Observe learned: the phone's Info or the failure, and the fingerprint
// of the certificate it presented (also when the request failed after the
// handshake; empty when no handshake finished).
struct Observation {
  Result<protocol::Info> info;
  std::string fingerprint;
};

// GET /v1/info from a phone whose certificate is not pinned yet.
Observation Observe(const Context& ctx, std::string addr, std::string token, net::DialFunc dial = {},
                    const Options& opts = {});

class Client {
 public:
  const std::string& Addr() const { return addr_; }
  const std::string& Fingerprint() const { return fingerprint_; }
  const std::string& Token() const { return token_; }

  Result<protocol::Info> Info(const Context& ctx) const;
  // One page of the library; pass each page's Next as the following after.
  Result<protocol::AssetPage> Assets(const Context& ctx, std::string_view after, int64_t limit) const;
  // The thumbnail's bytes, for the caller to read and close. No limit of its own.
  Result<net::Response> Thumb(const Context& ctx, std::string_view id, int64_t px) const;
  // The phone's SHA-256 of a resource, 64 lower-case hex digits.
  Result<std::string> SHA256(const Context& ctx, std::string_view id, std::string_view rid) const;
  // The resource's bytes from byte from on; a 200 answer starts over at 0.
  Result<Body> Open(const Context& ctx, std::string_view id, std::string_view rid, int64_t from) const;
  Result<protocol::DeleteResponse> Delete(const Context& ctx, std::vector<protocol::DeleteItem> items) const;
  // Drops idle connections.
  void Close() const;

 private:
  friend Client New(std::string, std::string, std::string, net::DialFunc, const Options&);
  friend Observation Observe(const Context&, std::string, std::string, net::DialFunc, const Options&);
  friend struct PairAccess;

  using Query = std::map<std::string, std::string>;  // kept in key order

  Client(std::string addr, std::string fingerprint, std::string token, net::DialFunc dial, net::VerifyFunc verify,
         const Options& opts, std::function<void(std::span<const uint8_t>)> onHandshake = {});

  std::string url(std::string_view path, const Query& query) const;
  net::Request newRequest(std::string_view method, std::string_view path, const Query& query,
                          std::optional<std::string> body) const;
  template <class Out>
  Result<Out> callJson(const Context& ctx, std::chrono::milliseconds limit, std::string_view method,
                       std::string_view path, const Query& query, std::optional<std::string> body) const;

  std::string addr_;
  std::string fingerprint_;
  std::string token_;
  Options opts_;
  mutable net::Client http_;
};

}  // namespace qk::phone
