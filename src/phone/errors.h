// The phone client's own error values, recognised by identity (qk::Is).
#pragma once

#include "base/error.h"
#include "pairing/tls.h"

namespace qk::phone {

// The phone presented a certificate other than the pinned one; made by the
// pinned TLS check, so it lives in pairing and is the same value here.
inline const Error& ErrWrongCertificate = pairing::ErrWrongCertificate;
// A download got no answer in time, or no data inside one read for too long.
inline const Error ErrStopped = NewError("the phone stopped sending");
// The phone's pairing answer does not prove it knew the code.
inline const Error ErrNotProven = NewError("the phone could not prove it showed this code");

}  // namespace qk::phone
