#include "pairing/tls.h"

#include "pairing/fingerprint.h"

namespace qk::pairing {

net::VerifyFunc PinnedTLS(std::string fingerprint) {
  return [want = std::move(fingerprint)](std::span<const uint8_t> leaf_der) -> Result<void> {
    if (leaf_der.empty()) return Fail(ErrWrongCertificate);
    std::string seen = Fingerprint(leaf_der);
    if (seen == want) return {};
    return Fail(Errorf("{} (saw {}…)", Wrap(ErrWrongCertificate), seen.substr(0, 16)));
  };
}

net::VerifyFunc ObservingTLS(std::function<void(const std::string& fingerprint)> seen) {
  return [seen = std::move(seen)](std::span<const uint8_t> leaf_der) -> Result<void> {
    if (leaf_der.empty()) return Fail(ErrWrongCertificate);
    seen(Fingerprint(leaf_der));
    return {};
  };
}

}  // namespace qk::pairing
