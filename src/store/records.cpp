/*
 * Holds the store's record helpers: the zero timestamp, the pairing triple of a device, and the
 * key-value texts that refusal messages print for entries and gone records.
 */
#include "store/records.h"

#include "base/record_text.h"

namespace qk::store {

Time ZeroTime() {
  using namespace std::chrono;
  // The first day of year 1 at midnight; the two trailing fields are zero, which reads as
  // 0001-01-01T00:00:00Z.
  return Time{sys_days(year(1) / January / 1), 0, seconds(0)};
}

Pairing PairingOf(const Device& d) { return {d.fingerprint, d.token, d.pairedAt}; }

std::string EntryText(const Entry& e) {
  // Keys print in this order; Size goes through to_string, so an unset size prints as Size:0.
  return RecordText({{"Device", e.device},
                     {"Asset", e.asset},
                     {"RID", e.rid},
                     {"Modified", e.modified},
                     {"Name", e.name},
                     {"Path", e.path},
                     {"Size", std::to_string(e.size)},
                     {"SHA256", e.sha256},
                     {"SafeAt", TimeText(e.safeAt)},
                     {"Created", e.created}});
}

std::string GoneText(const Gone& g) {
  return RecordText({{"Device", g.device},
                     {"Asset", g.asset},
                     {"At", TimeText(g.at)},
                     {"By", g.by},
                     {"Back", g.back ? "true" : "false"}});
}

}  // namespace qk::store
