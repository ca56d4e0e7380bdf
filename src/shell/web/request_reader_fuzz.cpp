// Fuzzes the reading of a request from a hostile client. The first byte sets
// the size of the pieces the rest arrives in: however it is cut, a request
// reads the same, never more than the limits allow is taken, and a complete
// request is its head and exactly its declared body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/web/request_reader.h"

namespace {

using qk::web::RequestLimits;
using qk::web::RequestReader;

constexpr RequestLimits kLimits{.line = 64, .head = 256, .headers = 8, .body = 64};

struct Outcome {
  RequestReader::State state;
  int refusal;
  std::string request;
  size_t taken;
};

Outcome read(std::string_view bytes, size_t piece) {
  RequestReader r(kLimits);
  size_t taken = 0;
  while (!bytes.empty() && r.Current() == RequestReader::State::kNeedMore) {
    size_t room = r.Room();
    if (room == 0) std::abort();  // more is needed, so some must fit
    size_t n = std::min({piece, bytes.size(), room});
    r.Feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
    taken += n;
  }
  if (taken > kLimits.head + kLimits.body) std::abort();
  std::string request(r.Current() == RequestReader::State::kComplete ? r.Request() : std::string_view());
  if (r.Current() == RequestReader::State::kComplete) {
    size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos || request.size() != end + 4 + r.BodyLength()) std::abort();
  }
  return {r.Current(), r.Refusal(), std::move(request), taken};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 32 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = read(bytes, bytes.size() + 1), cut = read(bytes, piece);
  if (whole.state != cut.state || whole.refusal != cut.refusal || whole.request != cut.request) std::abort();
  return 0;
}
