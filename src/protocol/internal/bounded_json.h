// Parsing an answer from a peer that may be hostile: the first JSON value
// only, nested at most kMaxJSONDepth deep, with at most a bounded number of
// values, keeping only the keys that some record of the wire reads, and with
// ill-formed UTF-8 read as U+FFFD. Internal to the protocol module.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qk::protocol {

// More values than this in one answer are refused; a page of 1,000 assets
// holds some 20,000.
inline constexpr size_t kMaxJSONValues = 200'000;

// The first value of text, scanned with a ValueScanner and parsed.
Result<nlohmann::json> ParseBounded(std::string_view text);
// What a ValueScanner kept of an answer, parsed.
Result<nlohmann::json> ParseKept(std::string_view kept);

}  // namespace qk::protocol
