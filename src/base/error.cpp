/*
 * Errors are shared immutable nodes of text, optional cause and payload; Is walks the cause chain
 * outward from err and matches by SameAs.
 */
#include "base/error.h"

namespace qk {

Error Error::Make(std::string text, std::optional<Error> cause, std::any payload) {
  // The cause's node is shared rather than copied, so each level adds one node.
  return Error(std::make_shared<const Node>(Node{std::move(text), cause ? cause->node_ : nullptr, std::move(payload)}));
}

Error NewError(std::string text) { return Error::Make(std::move(text)); }

bool Is(const Error& err, const Error& target) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

// An empty optional never matches.
bool Is(const std::optional<Error>& err, const Error& target) { return err && Is(*err, target); }

}  // namespace qk
