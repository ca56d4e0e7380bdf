// An answer to a request that some shell carries to the page, whatever its
// transport: a status, headers and a body that is either whole or streamed.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qk::app {

// A body read piece by piece; Read gives 0 at its end. Destroying it closes it.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                    // used when stream is null
  std::unique_ptr<ByteStream> stream;  // copied to the client as it comes

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
};

}  // namespace qk::app
