// A phone that was found or typed, whichever way: the one record every route
// (multicast DNS, a probed gateway, the USB multiplexer, a typed address) ends in.
#pragma once

#include <string>
#include <string_view>

namespace qk::discovery {

// The phone's API port wherever no other port is known: typed addresses
// without a port, probed gateways and USB multiplexer hosts.
inline constexpr int kDefaultPort = 41820;

// How a phone was found.
enum class Via { kMdns, kGateway, kUsbmux, kManual };
// How it is reached: over a network, or a cable (tethering, the multiplexer).
enum class Transport { kWifi, kCable };

// The system's words: "mdns", "gateway", "usbmux", "manual"; "wifi", "cable".
std::string_view ViaText(Via via);
std::string_view TransportText(Transport transport);

struct Candidate {
  // The multicast DNS instance name, or empty, until a probe replaces it with
  // the phone's own name.
  std::string name{};
  // IPv4 or IPv6 address in canonical text, a host name, or a USB multiplexer
  // host (serial + ".usbmux").
  std::string host{};
  int port = kDefaultPort;
  std::string deviceId{};  // when known (multicast DNS or a probe)
  std::string fpPrefix{};  // start of the announced certificate fingerprint (multicast DNS)
  std::string os{};
  Via via = Via::kManual;
  Transport transport = Transport::kWifi;

  // host:port, the host in brackets when it is IPv6.
  std::string Addr() const;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

}  // namespace qk::discovery
