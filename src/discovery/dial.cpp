/*
 * Connects to a phone address: a host usbmux::SerialOf recognises as a device serial goes through
 * usbmux::Connect, and any other host goes over TCP.
 */
#include "discovery/dial.h"

#include "discovery/internal/host_port.h"
#include "usbmux/usbmux.h"

namespace qk::discovery {

Result<net::Fd> Dial(const Context& ctx, std::string_view network, std::string_view address) {
  if (!network.starts_with("tcp")) return Fail(Errorf("dial {} {}: unsupported network", network, address));
  auto split = QK_TRY(SplitHostPort(address));
  auto [serial, isUsb] = usbmux::SerialOf(split.host);
  if (isUsb) {
    // The port must be decimal, so a multiplexer host with a bad port fails here before any
    // multiplexer call.
    auto port = ParseDecimal(split.port);
    if (!port) return Fail(Errorf("dial {} {}: invalid port", network, address));
    return usbmux::Connect(ctx, serial, *port);
  }
  // The defaults are the phone link's limits: connect 10 s, keep-alive 15 s.
  return net::DialTCPAddr(ctx, address, net::DialOptions{});
}

}  // namespace qk::discovery
