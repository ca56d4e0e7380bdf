// Fuzzes the Content-Range header of a phone's range answer. A header that
// reads must name a start the file can have, and say the same when written
// back in its plain form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "phone/content_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = qk::phone::parseContentRange(text);
  if (!r) return 0;
  if (r->first < 0 || (r->size != -1 && r->size < r->first)) std::abort();
  std::string plain = "bytes " + std::to_string(r->first) + "-0/" + (r->size == -1 ? "*" : std::to_string(r->size));
  auto again = qk::phone::parseContentRange(plain);
  if (!again || again->first != r->first || again->size != r->size) std::abort();
  return 0;
}
