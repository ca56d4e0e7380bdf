/*
 * Formats the phone's error, carries it as the payload of a qk::Error, and maps HTTP statuses to
 * error codes.
 */
#include "protocol/error.h"

#include <fmt/format.h>

namespace qk::protocol {

std::string Error::Text() const {
  if (!message.empty()) return fmt::format("{}: {} (HTTP {})", code, message, status);
  return fmt::format("{} (HTTP {})", code, status);
}

qk::Error Error::ToError() const { return WithPayload(Text(), *this); }

// 409 and 503 both map to "busy". Any status not listed, 200 included, gives "bad_request".
std::string_view CodeForStatus(int status) {
  switch (status) {
    case 401:
      return "unauthorized";
    case 404:
      return "not_found";
    case 409:
      return "busy";
    case 416:
      return "range_not_satisfiable";
    case 429:
      return "locked";
    case 500:
      return "internal";
    case 503:
      return "busy";
    default:
      return "bad_request";
  }
}

bool HasCode(const qk::Error& err, std::string_view code) {
  // As finds the payload anywhere in err's chain; an error without one yields null and so false.
  const Error* e = As<Error>(err);
  return e && e->code == code;
}

}  // namespace qk::protocol
