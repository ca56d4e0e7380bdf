/*
 * Turns each session code into the snake-case word the interface reads, and builds session errors
 * whose text is that word while the given cause is kept as detail. CodeOf reads the code back out
 * of an error and falls back to the connection code.
 */
#include "session/error.h"

#include <string>

namespace qk::session {

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kAddress:
      return "address";
    case Code::kBadCode:
      return "bad_code";
    case Code::kBadRequest:
      return "bad_request";
    case Code::kBusy:
      return "busy";
    case Code::kCancelled:
      return "cancelled";
    case Code::kCodeTyping:
      return "code_typing";
    case Code::kConnection:
      return "connection";
    case Code::kDeleteBusy:
      return "delete_busy";
    case Code::kDeleteOff:
      return "delete_off";
    case Code::kDeleteUnsupported:
      return "delete_unsupported";
    case Code::kDisk:
      return "disk";
    case Code::kDiskFull:
      return "disk_full";
    case Code::kLocked:
      return "locked";
    case Code::kNoDestination:
      return "no_destination";
    case Code::kNoTransfer:
      return "no_transfer";
    case Code::kNotFound:
      return "not_found";
    case Code::kNotPaired:
      return "not_paired";
    case Code::kNothingToMove:
      return "nothing_to_move";
    case Code::kOtherVersion:
      return "other_version";
    case Code::kUnknownPhone:
      return "unknown_phone";
    case Code::kUnreachable:
      return "unreachable";
    case Code::kWrongCertificate:
      return "wrong_certificate";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer. It
  // reads as a connection failure, which matches CodeOf's default.
  return "connection";
}

qk::Error Err(Code code, std::optional<qk::Error> detail) {
  return WithPayload(std::string(CodeName(code)), Error{code, detail}, detail);
}

// The words become a plain error that serves as the cause. Err(Code::kNoDestination, "open the
// phone first") therefore carries the text "no_destination" and that phrase as its detail.
qk::Error Err(Code code, std::string_view detail) { return Err(code, NewError(std::string(detail))); }

Code CodeOf(const qk::Error& err) {
  if (const Error* e = As<Error>(err)) return e->code;
  return Code::kConnection;
}

}  // namespace qk::session
