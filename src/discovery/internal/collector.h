// What one browse has heard: service instances, their SRV and TXT records, the
// addresses of host names, and where each SRV came from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/candidate.h"
#include "discovery/internal/dns.h"

namespace qk::discovery {

using Ipv4Bytes = std::array<uint8_t, 4>;

// Anyone on the network may answer a browse, with as many records as fit in
// its datagrams: what one browse keeps is capped far above what a network of
// phones announces, so memory stays bounded whatever arrives.
inline constexpr size_t kMaxInstances = 128;  // instances, and SRV and TXT records, each

class Collector {
 public:
  // The records of one datagram, in order, and its source address if known.
  // Beyond kMaxInstances a new name is dropped (a known one is still updated);
  // an address is kept only for a host an SRV record names; of a TXT record
  // only the keys a candidate reads. A goodbye PTR removes its instance with
  // its SRV and TXT records.
  void Add(const std::vector<Record>& records, std::optional<Ipv4Bytes> source);
  // One candidate per complete instance of this protocol version, in no
  // particular order.
  std::vector<Candidate> Candidates() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Labels> instances_;
  std::map<std::string, Record> srv_;
  std::map<std::string, TxtMap> txt_;
  std::map<std::string, Ipv4Bytes> addrs_;
  std::map<std::string, Ipv4Bytes> from_;
};

}  // namespace qk::discovery
