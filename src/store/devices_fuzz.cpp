// Fuzzes the reading of devices.json. A file that reads must write back as
// text that reads as the same phones, and writing that again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qk::store;
  auto first = codec::DecodeDevicesFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first) return 0;
  std::string written = codec::EncodeDevicesFile(*first);
  auto again = codec::DecodeDevicesFile(written);
  if (!again || again->laptopId != first->laptopId || again->devices != first->devices) std::abort();
  if (codec::EncodeDevicesFile(*again) != written) std::abort();
  return 0;
}
