// Gateways that may be a phone: the laptop is on the phone's hotspot, or the
// phone shares its connection over a USB cable.
#pragma once

#include <vector>

#include "discovery/candidate.h"
#include "discovery/interfaces.h"

namespace qk::discovery {

// One candidate per private IPv4 gateway that lies in a private network of its
// adapter and is not the adapter's own address, on kDefaultPort, via
// "gateway"; "cable" when the adapter looks like a phone on a cable. Cable
// ones first, otherwise in the adapters' order; a gateway counts once.
std::vector<Candidate> GatewayTargets(const std::vector<Iface>& ifaces);

}  // namespace qk::discovery
