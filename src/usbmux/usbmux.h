// The client of the iPhone USB multiplexer: which iPhones are attached by
// cable, and a byte stream to a TCP port on one of them. On Linux the service
// is the usbmuxd daemon on the Unix socket /var/run/usbmuxd; elsewhere it
// listens on 127.0.0.1:27015.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/dial.h"

namespace qk::usbmux {

// An attached device as the multiplexer reports it.
struct Device {
  int64_t id = 0;      // the multiplexer's number for it; a Connect names it
  std::string serial;  // in the case the service reports
};

// The multiplexer refused a Connect with a non-zero result code. Carried as the
// payload of the error that Connect gives: qk::As<usbmux::ResultError>(err).
struct ResultError {
  int64_t number = 0;

  // "usbmux: the iPhone went away" (2), "usbmux: nothing listens on that port
  // on the iPhone (is Quaylark open?)" (3), else "usbmux: refused with result N".
  std::string Text() const;
  Error ToError() const;
};

inline const Error ErrNoService = NewError("Apple Mobile Device Service is not running");
inline const Error ErrNotAttached = NewError("that iPhone is not attached by cable");

// Opens a connection to the multiplexer. List and Connect open every
// connection through the current one (see SetDial).
using DialFunc = std::function<Result<net::Fd>(const Context& ctx)>;

struct DialOptions {
  // Tried in this order; an empty entry is skipped. Windows has only the
  // TCP address (Apple Mobile Device Service).
#ifdef _WIN32
  std::string socketPath;
#else
  std::string socketPath = "/var/run/usbmuxd";
#endif
  std::string tcpAddress = "127.0.0.1:27015";
  // Limit for each of the two attempts.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(3);
};

// The standard way to the service: the Unix socket where there is one, then
// the TCP address. When neither answers the error wraps ErrNoService and tells
// every cause; when ctx ends first its reason is given instead.
Result<net::Fd> DefaultDial(const Context& ctx, const DialOptions& opts = {});

// Replaces the dialler that List and Connect use (tests, another host of the
// service) and gives back the one it replaced. An empty function restores the
// default. Calls already running keep the dialler they started with.
DialFunc SetDial(DialFunc dial);

// The attached USB devices in the service's order; an empty list when none.
// Devices reached over the network, and entries without an integer id or a
// serial, are left out.
Result<std::vector<Device>> List(const Context& ctx);

// A byte stream to `port` (its low 16 bits) on the attached device whose serial
// equals `serial` ignoring case; ErrNotAttached when none does. On success the
// socket is blocking, carries only the device port's bytes from then on and
// has no time limit of its own; the caller owns it. A refusal gives an error
// with a ResultError payload.
Result<net::Fd> Connect(const Context& ctx, std::string_view serial, int64_t port);

// Whether host names an iPhone on the cable: "ABC123.usbmux" gives {"abc123",
// true}. Any other host gives itself in lower case and false; so does the bare
// suffix ".usbmux".
std::pair<std::string, bool> SerialOf(std::string_view host);

}  // namespace qk::usbmux
