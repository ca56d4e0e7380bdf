// The certificate fingerprint that pins a phone: SHA-256 of the certificate's
// complete DER encoding as 64 lower-case hex digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qk::pairing {

std::string Fingerprint(std::span<const uint8_t> der);

}  // namespace qk::pairing
