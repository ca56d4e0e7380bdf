// Asking a candidate who it is: that it is a phone of this system, speaking
// this protocol, with the certificate it announced.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "discovery/candidate.h"
#include "protocol/records.h"

namespace qk::discovery {

inline const Error ErrOtherVersion = NewError("this phone runs another version of Quaylark");
inline const Error ErrCertificateMismatch = NewError("the phone's certificate does not match what it announced");

struct ProbeResult {
  // The candidate as the phone describes itself (name, identity and system
  // from its Info) on success; unchanged on any failure.
  Candidate candidate{};
  protocol::Info info{};      // empty when the phone could not be asked
  std::string fingerprint{};  // of the certificate seen; empty when no handshake finished
  std::optional<Error> err{};
};

// GET /v1/info from the candidate through Dial, within limit (and ctx). Fails
// with ErrOtherVersion for a protocol version other than 1, and with
// ErrCertificateMismatch when the candidate announced a fingerprint prefix
// that the certificate seen does not start with (case ignored).
ProbeResult Probe(const Context& ctx, Clock::duration limit, const Candidate& candidate);

}  // namespace qk::discovery
