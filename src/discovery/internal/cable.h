// Telling a phone on a cable from other adapters by its name and description.
#pragma once

#include "discovery/interfaces.h"

namespace qk::discovery {

// True when the adapter's name or description holds a cable word ("rndis",
// "remote ndis", "ncm", "usb", "android", "ethernet gadget"), in any case.
bool LooksLikeCable(const Iface& iface);

}  // namespace qk::discovery
