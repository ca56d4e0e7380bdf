// Reading the Content-Range of a 206 answer. Internal to the phone client.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace qk::phone {

struct ContentRange {
  int64_t first = 0;  // the first byte sent
  int64_t size = 0;   // the file's size; -1 for "*"
};

// "bytes <first>-<last>/<size>"; the last byte is not examined. Every error
// quotes the whole header text.
Result<ContentRange> parseContentRange(std::string_view text);

}  // namespace qk::phone
