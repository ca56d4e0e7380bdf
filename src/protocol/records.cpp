/*
 * Gives an asset its capture time from Created, falling back to Modified, and finds one of its
 * resources by exact RID.
 */
#include "protocol/records.h"

#include "base/quote.h"

namespace qk::protocol {

Result<Time> Asset::CreatedTime() const {
  if (auto t = ParseRFC3339(created)) return *t;
  if (auto t = ParseRFC3339(modified)) return *t;
  // Both fields are quoted, so an empty or malformed value is still visible in the message.
  return Fail(Errorf("asset {} has no readable date (created {}, modified {})", id, Quote(created), Quote(modified)));
}

std::optional<protocol::Resource> Asset::Resource(std::string_view rid) const {
  for (const auto& r : resources) {
    if (r.rid == rid) return r;
  }
  return std::nullopt;
}

}  // namespace qk::protocol
