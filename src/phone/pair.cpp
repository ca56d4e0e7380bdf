/*
 * Pairs with a phone in three steps: normalize the typed code, read the phone's Info and
 * certificate fingerprint, then post a proof over a connection pinned to that fingerprint. An
 * announced prefix is compared after folding it to lower case, and a mismatch ends pairing before
 * any proof is sent. PairAccess reaches the client's private callJson. The closer guard closes the
 * pinned client on every return, including early QK_TRY returns.
 */
#include "phone/pair.h"

#include "base/quote.h"
#include "pairing/code.h"
#include "pairing/proof.h"
#include "phone/client.h"
#include "protocol/json.h"

namespace qk::phone {

// Pair posts through the pinned client's private call.
struct PairAccess {
  // Uses the client's callLimit, the same limit Observe and Info run under.
  static Result<protocol::PairResponse> Post(const Client& c, const Context& ctx, const protocol::PairRequest& req) {
    return c.callJson<protocol::PairResponse>(ctx, c.opts_.callLimit, "POST", "/v1/pair", {}, protocol::Encode(req));
  }
};

namespace {

// Folds only ASCII A–Z, so "AB12cd" becomes "ab12cd"; only the prefix is folded, and fp is
// compared as Observe gave it.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<PairResult> Pair(const Context& ctx, std::string addr, std::string_view code, std::string_view laptopId,
                        std::string_view laptopName, std::string_view fpPrefix, net::DialFunc dial,
                        const Options& opts) {
  // A malformed code fails here, before any request reaches the phone.
  std::string normal = QK_TRY(pairing::NormalizeCode(code));

  Observation seen = Observe(ctx, addr, "", dial, opts);
  protocol::Info info = QK_TRY(std::move(seen.info));
  const std::string& fp = seen.fingerprint;
  // An empty prefix skips the check; the error shows just the first 16 characters of what was
  // seen.
  if (!fpPrefix.empty() && !fp.starts_with(lower(fpPrefix))) {
    return Fail(Errorf("{} (expected {}…, saw {}…)", Wrap(ErrWrongCertificate), fpPrefix, fp.substr(0, 16)));
  }

  // From here on the connection is pinned to the certificate just seen, so
  // the proof only ever goes to that phone.
  Client client = New(std::move(addr), fp, "", std::move(dial), opts);
  // Declared after client, so it is destroyed first at each return while client still exists.
  struct CloseOnReturn {
    const Client& c;
    ~CloseOnReturn() { c.Close(); }
  } closer{client};

  // The key binds the code to this certificate, so proofs made against another certificate do not
  // match.
  pairing::PairingKey key = pairing::Key(normal, fp);
  protocol::PairRequest req{.laptopId = std::string(laptopId),
                            .laptopName = std::string(laptopName),
                            .proof = pairing::LaptopProof(key, fp, laptopId)};
  protocol::PairResponse answer = QK_TRY(PairAccess::Post(client, ctx, req));

  // Checked before the token and device, so a forged or missing proof reports ErrNotProven even
  // when the token is empty.
  if (!pairing::ProofsEqual(pairing::PhoneProof(key, fp, laptopId, answer.token), answer.proof)) {
    return Fail(ErrNotProven);
  }
  // The message quotes both ids and never the token.
  if (answer.token.empty() || answer.deviceId != info.deviceId) {
    return Fail(Errorf("the phone answered device {} after introducing itself as {}", Quote(answer.deviceId),
                       Quote(info.deviceId)));
  }
  // The Info is the one read before pairing, marked paired here.
  info.paired = true;
  return PairResult{.info = std::move(info), .fingerprint = fp, .token = std::move(answer.token)};
}

}  // namespace qk::phone
