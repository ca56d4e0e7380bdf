// The phone's error: the body of a failed answer, carried as the typed payload
// of a qk::Error so that callers find it with qk::As<protocol::Error>(err).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qk::protocol {

struct Error {
  std::string code{};     // "error" on the wire: a short snake-case code
  std::string message{};  // "message": may be empty
  int status = 0;         // the answer's HTTP status; not on the wire

  // "busy: try later (HTTP 409)", or "busy (HTTP 409)" without a message.
  std::string Text() const;
  // This error as an error value: its text, with itself as the payload.
  qk::Error ToError() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// Whether err's chain holds a phone's error with this code.
bool HasCode(const qk::Error& err, std::string_view code);

// The code a failed answer stands for when its body names none.
std::string_view CodeForStatus(int status);

}  // namespace qk::protocol
