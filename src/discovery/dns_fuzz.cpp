// Fuzzes the reading of multicast DNS answers, which any host on the network
// can send. Whatever the bytes, nothing is read out of bounds; what parses
// holds together, and the collector turns it into candidates without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "discovery/internal/collector.h"
#include "discovery/internal/dns.h"

using namespace qk::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);
  auto records = ParseResponse(msg);
  if (records) {
    for (const auto& r : *records) {
      if (r.typ == kTypeA && r.ip.size() != 4) std::abort();
      if (r.typ == kTypeAAAA && r.ip.size() != 16) std::abort();
      size_t total = 0;
      for (const auto& l : r.name) total += l.size() + 1;
      if (total > 255 || r.name.size() > 128) std::abort();
    }
    Collector c;
    c.Add(*records, Ipv4Bytes{10, 0, 0, 1});
    for (const auto& cand : c.Candidates()) {
      if (cand.port == 0 || cand.host.empty()) std::abort();
    }
  }
  // Names may start anywhere a pointer can reach.
  if (size >= 2) (void)ReadName(msg, (size_t{data[0]} << 8 | data[1]) % size);
  (void)ParseTxt(msg);
  return 0;
}
