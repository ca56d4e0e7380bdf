// Fuzzes the reading of the wire records from whatever a phone may send. The
// first byte picks the record; the rest is the answer's body. A record that
// reads must write back as JSON that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/json.h"

namespace {

using namespace qk::protocol;

template <class T>
void RoundTrip(std::string_view text) {
  auto first = Decode<T>(text);
  if (!first) return;
  auto again = Decode<T>(Encode(*first));
  if (!again || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      RoundTrip<Info>(text);
      break;
    case 1:
      RoundTrip<Resource>(text);
      break;
    case 2:
      RoundTrip<Asset>(text);
      break;
    case 3:
      RoundTrip<AssetPage>(text);
      break;
    case 4:
      RoundTrip<PairRequest>(text);
      break;
    case 5:
      RoundTrip<PairResponse>(text);
      break;
    case 6:
      RoundTrip<DeleteItem>(text);
      break;
    case 7:
      RoundTrip<DeleteRequest>(text);
      break;
    case 8:
      RoundTrip<Kept>(text);
      break;
    case 9:
      RoundTrip<DeleteResponse>(text);
      break;
    case 10:
      RoundTrip<HashResponse>(text);
      break;
    default:
      RoundTrip<Error>(text);
      break;
  }
  return 0;
}
