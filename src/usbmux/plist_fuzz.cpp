// Fuzzes the property-list decoder with the multiplexer's answers in mind. A
// value that decodes is never nested deeper than the limit, and a dictionary
// of texts and integers (a request's shape) comes back the same after being
// written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "usbmux/internal/plist.h"

namespace {

using qk::usbmux::plist::Array;
using qk::usbmux::plist::Dict;
using qk::usbmux::plist::Value;

int Depth(const Value& v) {
  int deepest = 0;
  if (const auto* d = v.Get<Dict>()) {
    for (const auto& [k, child] : *d) deepest = std::max(deepest, 1 + Depth(child));
  } else if (const auto* a = v.Get<Array>()) {
    for (const auto& child : *a) deepest = std::max(deepest, 1 + Depth(child));
  }
  return deepest;
}

bool RequestShaped(const Dict& d) {
  for (const auto& [k, v] : d) {
    if (!v.Get<std::string>() && !v.Get<int64_t>()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto v = qk::usbmux::plist::Decode(xml);
  if (!v) return 0;
  if (Depth(*v) > qk::usbmux::plist::kMaxDepth) std::abort();
  const auto* d = v->Get<Dict>();
  if (!d || !RequestShaped(*d)) return 0;
  auto written = qk::usbmux::plist::Encode(*d);
  if (!written) std::abort();
  auto again = qk::usbmux::plist::Decode(*written);
  if (!again || !(*again == *v)) std::abort();
  return 0;
}
