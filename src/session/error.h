// The session's error: a short snake-case code that the user interface tells
// apart, and the failure that caused it. Its text is the code alone, so that
// what reaches the interface is exactly the code; the cause stays in the chain
// for callers (qk::Is) and for a person reading the detail.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace qk::session {

// Every code any session operation or event reports; no others exist.
enum class Code {
  kAddress,            // "address": the typed text is not a phone address
  kBadCode,            // "bad_code": the phone refused the pairing code
  kBadRequest,         // "bad_request": a malformed request
  kBusy,               // "busy": a transfer job is running
  kCancelled,          // "cancelled": the phone's user declined the deletion
  kCodeTyping,         // "code_typing": the pairing code is not well formed
  kConnection,         // "connection": the link to the phone failed
  kDeleteBusy,         // "delete_busy": the phone is busy with another deletion
  kDeleteOff,          // "delete_off": deletion is switched off on the phone
  kDeleteUnsupported,  // "delete_unsupported": the phone cannot delete
  kDisk,               // "disk": the laptop's storage failed
  kDiskFull,           // "disk_full": not enough free space at the destination
  kLocked,             // "locked": the phone refuses pairing for now
  kNoDestination,      // "no_destination": no usable destination folder
  kNoTransfer,         // "no_transfer": no job to pause or resume
  kNotFound,           // "not_found": what was named is not there
  kNotPaired,          // "not_paired": the phone no longer accepts this laptop
  kNothingToMove,      // "nothing_to_move": a transfer of an empty selection
  kOtherVersion,       // "other_version": the phone runs another protocol version
  kUnknownPhone,       // "unknown_phone": no stored phone has that identifier
  kUnreachable,        // "unreachable": no connection or no answer as expected
  kWrongCertificate,   // "wrong_certificate": not the expected certificate
};

// The code as the interface and the events spell it ("no_destination").
std::string_view CodeName(Code code);

// The payload of a session error; find it with qk::As<session::Error>(err).
struct Error {
  Code code = Code::kConnection;
  std::optional<qk::Error> detail;  // the cause, also the error's Cause()
};

// A session error: text CodeName(code), cause detail.
qk::Error Err(Code code, std::optional<qk::Error> detail = std::nullopt);
// The same with a detail of the given words ("open the phone first").
qk::Error Err(Code code, std::string_view detail);

// The code of the first session error in err's chain, or kConnection when the
// chain holds none.
Code CodeOf(const qk::Error& err);

}  // namespace qk::session
