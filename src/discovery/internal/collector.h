// What one browse has heard: service instances, their SRV and TXT records, the
// addresses of host names, and where each SRV came from.
#pragma once

#include <array>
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

class Collector {
 public:
  // The records of one datagram, in order, and its source address if known.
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
