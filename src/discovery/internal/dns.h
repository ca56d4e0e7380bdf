// The DNS message format as far as browsing needs it: the one query, and the
// records of an answer that name a service instance, its host and its data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace qk::discovery {

inline const Error ErrMalformed = NewError("malformed DNS message");

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;

using Labels = std::vector<std::string>;
using TxtMap = std::map<std::string, std::string>;

// One record of interest.
struct Record {
  Labels name{};
  uint16_t typ = 0;
  uint32_t ttl = 0;
  Labels target{};            // PTR: the pointed-to name; SRV: the target host
  uint16_t port = 0;          // SRV
  TxtMap txt{};               // TXT
  std::vector<uint8_t> ip{};  // A: 4 bytes, AAAA: 16
  friend bool operator==(const Record&, const Record&) = default;
};

// The PTR query for the service, question class IN without the unicast bit.
extern const std::array<uint8_t, 38> kQuery;

// The A, PTR, TXT, AAAA and SRV records of class IN of an answer, in message
// order; none for a query. ErrMalformed for anything that does not hold
// together: the whole message is refused, nothing is read out of bounds.
Result<std::vector<Record>> ParseResponse(std::span<const uint8_t> msg);

struct NameAt {
  Labels labels{};
  size_t next = 0;  // just after the name (after the first pointer when there is one)
};
// The name at pos, following compression pointers (at most 64), at most 255
// bytes counted as label lengths plus one per label.
Result<NameAt> ReadName(std::span<const uint8_t> msg, size_t pos);

// Length-prefixed "key=value" strings; keys lower-cased, the first occurrence
// wins, empty keys skipped, a string running past the data ends the walk.
TxtMap ParseTxt(std::span<const uint8_t> data);

// Labels joined by a zero byte, lower-cased: names are equal when keys are.
std::string NameKey(const Labels& labels);

// Exactly an instance name of the service: one label, then "_quaylark", "_tcp", "local".
bool IsService(const Labels& labels);
// The service name itself.
bool IsServiceName(const Labels& labels);

}  // namespace qk::discovery
