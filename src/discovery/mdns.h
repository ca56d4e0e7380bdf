// Browsing for phones by multicast DNS on every suitable network interface.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "discovery/candidate.h"

namespace qk::discovery {

// Asks for the service on every interface that is up, can do multicast, is not
// loopback and has an IPv4 address outside 169.254.0.0/16; listens for the
// whole of total (or until ctx ends), and gives one candidate per complete
// instance heard, unprobed. Fails only when the interfaces cannot be listed.
Result<std::vector<Candidate>> Browse(const Context& ctx, Clock::duration total);

}  // namespace qk::discovery
