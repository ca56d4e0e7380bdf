/*
 * Turns Via and Transport into their words and writes a candidate's host:port.
 */
#include "discovery/candidate.h"

#include <fmt/format.h>

namespace qk::discovery {

std::string_view ViaText(Via via) {
  switch (via) {
    case Via::kMdns:
      return "mdns";
    case Via::kGateway:
      return "gateway";
    case Via::kUsbmux:
      return "usbmux";
    case Via::kManual:
      return "manual";
  }
  // Reached only for a value outside the enumerators.
  return "manual";
}

// Everything that is not a cable counts as wifi.
std::string_view TransportText(Transport transport) { return transport == Transport::kCable ? "cable" : "wifi"; }

std::string Candidate::Addr() const {
  // IPv4 addresses and host names hold no colon, so a colon marks IPv6.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace qk::discovery
