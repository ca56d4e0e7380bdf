/*
 * Asks one candidate for its Info through Dial within a limit derived from ctx, then checks the
 * protocol version and the announced fingerprint prefix in that order. The candidate takes the
 * phone's own name, device id and system only when both checks pass.
 */
#include "discovery/probe.h"

#include <algorithm>
#include <cctype>

#include "discovery/dial.h"
#include "phone/client.h"

namespace qk::discovery {

ProbeResult Probe(const Context& ctx, Clock::duration limit, const Candidate& candidate) {
  auto [probeCtx, cancel] = WithTimeout(ctx, limit);
  auto obs = phone::Observe(probeCtx, candidate.Addr(), "", Dial);
  cancel();
  // The candidate starts as the caller's copy, so every early return gives it back unchanged.
  ProbeResult out{.candidate = candidate, .info = {}, .fingerprint = obs.fingerprint, .err = std::nullopt};
  if (!obs.info) {
    out.err = obs.info.error();
    return out;
  }
  out.info = *obs.info;
  if (out.info.v != 1) {
    out.err = ErrOtherVersion;
    return out;
  }
  if (!candidate.fpPrefix.empty()) {
    std::string prefix = candidate.fpPrefix;
    // Only the prefix is lowered; the fingerprint is compared exactly as observed.
    std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!out.fingerprint.starts_with(prefix)) {
      out.err = ErrCertificateMismatch;
      return out;
    }
  }
  out.candidate.name = out.info.name;
  out.candidate.deviceId = out.info.deviceId;
  out.candidate.os = out.info.os;
  return out;
}

}  // namespace qk::discovery
