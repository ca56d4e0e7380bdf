#include "protocol/records.h"

#include "base/quote.h"

namespace qk::protocol {

Result<Time> Asset::CreatedTime() const {
  if (auto t = ParseRFC3339(Created)) return *t;
  if (auto t = ParseRFC3339(Modified)) return *t;
  return Fail(Errorf("asset {} has no readable date (created {}, modified {})", ID, Quote(Created), Quote(Modified)));
}

std::optional<protocol::Resource> Asset::Resource(std::string_view rid) const {
  for (const auto& r : Resources) {
    if (r.RID == rid) return r;
  }
  return std::nullopt;
}

}  // namespace qk::protocol
