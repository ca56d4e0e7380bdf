// Certificate checks for the HTTP client, run after every TLS handshake and
// before any request goes over the connection. Phones have no certificate
// authority: a paired phone is known by its certificate's fingerprint alone.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "net/http_client.h"

namespace qk::pairing {

inline const Error ErrWrongCertificate = NewError("the phone's certificate is not the one this laptop paired with");

// Accepts only the certificate whose fingerprint equals fingerprint exactly;
// any other fails with "<ErrWrongCertificate> (saw <first 16 hex digits>…)".
net::VerifyFunc PinnedTLS(std::string fingerprint);

// Accepts any certificate and hands its fingerprint to seen. No certificate at
// all still fails with ErrWrongCertificate.
net::VerifyFunc ObservingTLS(std::function<void(const std::string& fingerprint)> seen);

}  // namespace qk::pairing
