/*
 * Builds the two certificate checks. PinnedTLS moves the expected fingerprint into its closure and
 * compares each leaf's fingerprint with it exactly; ObservingTLS hashes every leaf and passes the
 * result to the caller's function.
 */
#include "pairing/tls.h"

#include "pairing/fingerprint.h"

namespace qk::pairing {

net::VerifyFunc PinnedTLS(std::string fingerprint) {
  return [want = std::move(fingerprint)](std::span<const uint8_t> leafDer) -> Result<void> {
    if (leafDer.empty()) return Fail(ErrWrongCertificate);
    std::string seen = Fingerprint(leafDer);
    if (seen == want) return {};
    return Fail(Errorf("{} (saw {}…)", Wrap(ErrWrongCertificate), seen.substr(0, 16)));
  };
}

net::VerifyFunc ObservingTLS(std::function<void(const std::string& fingerprint)> seen) {
  return [seen = std::move(seen)](std::span<const uint8_t> leafDer) -> Result<void> {
    if (leafDer.empty()) return Fail(ErrWrongCertificate);
    seen(Fingerprint(leafDer));
    return {};
  };
}

}  // namespace qk::pairing
