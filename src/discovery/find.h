// The search across every route at once — multicast DNS, gateways that may be
// a phone, iPhones on the USB multiplexer — merged into one entry per phone.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "discovery/candidate.h"
#include "discovery/interfaces.h"
#include "discovery/probe.h"
#include "usbmux/usbmux.h"

namespace qk::discovery {

// The routes a search takes; each defaults to the real one. Tests and
// benchmarks replace them.
struct Routes {
  std::function<Result<std::vector<Candidate>>(const Context&, Clock::duration)> browse;
  std::function<Result<std::vector<Iface>>()> interfaces;
  std::function<Result<std::vector<usbmux::Device>>(const Context&)> listDevices;
  std::function<ProbeResult(const Context&, Clock::duration, const Candidate&)> probe;
};

// One candidate per iPhone the multiplexer lists, in its order: host the
// serial in lower case + ".usbmux", kDefaultPort, os "ios", via "usbmux",
// "cable". None when listing fails. listDevices defaults to usbmux::List.
std::vector<Candidate> USBTargets(const Context& ctx, const Routes& routes = {});

// Browses, and probes every gateway target and USB target, all at once within
// budget; gives Merge of what was found (probed targets as the phone describes
// itself). Never fails: nothing found is an empty list. The whole search ends
// when budget has passed, whatever the routes do.
std::vector<Candidate> Find(const Context& ctx, Clock::duration budget, const Routes& routes = {});

// One entry per phone (by identity, else by address), a cable route winning
// over another and keeping the fingerprint prefix that another route of the
// same phone announced when it has none; cable ones first, then by name
// ignoring case.
std::vector<Candidate> Merge(const std::vector<Candidate>& candidates);

}  // namespace qk::discovery
