// Pairing with a phone by the code it shows: both sides prove they know the
// code and see the same certificate; the phone then issues a bearer token.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/dial.h"
#include "phone/errors.h"
#include "phone/options.h"
#include "protocol/records.h"

namespace qk::phone {

struct PairResult {
  protocol::Info info;      // the phone's Info, Paired set
  std::string fingerprint;  // the certificate seen; every later connection is pinned to it
  std::string token;        // the bearer token for every later request
};

// Pairs with the phone at addr. fp_prefix is the fingerprint start the phone
// announced (empty when none); a certificate that does not begin with it is
// refused before anything is sent.
Result<PairResult> Pair(const Context& ctx, std::string addr, std::string_view code, std::string_view laptopId,
                        std::string_view laptopName, std::string_view fpPrefix, net::DialFunc dial = {},
                        const Options& opts = {});

}  // namespace qk::phone
