// The records that the user interface receives from the session. Their JSON
// mapping (json.h) writes every key, always, in the order of the fields here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "session/error.h"

namespace qk::session {

// A phone as the interface lists it.
struct Phone {
  std::string key{};  // the device identifier when paired; else its key among the found phones
  std::string id{};   // the device identifier; empty for a found phone that told none
  std::string name{};
  std::string model{};  // empty for a phone only found
  std::string os{};
  std::string host{};
  int port = 0;
  std::string transport{};  // "wifi" or "cable"
  bool usb = false;         // reached through the USB multiplexer
  bool paired = false;
  bool online = false;     // found, added by address, or open
  std::string fpPrefix{};  // first 16 characters of the certificate fingerprint
  std::string destination{};
  bool autoDelete = false;
  int keepMonths = 0;
  std::string keepSince{};   // YYYY-MM-DD or empty
  std::string keepCutoff{};  // YYYY-MM-DD at the time of the call, or empty

  friend bool operator==(const Phone&, const Phone&) = default;
};

// The answer of Open.
struct Opened {
  session::Phone phone{};
  std::string deletion{};  // JSON "delete": the phone's deletion mode from its Info
};

// One row of a library: an asset the phone lists, or one gone from it whose
// copies are safe on the laptop.
struct Item {
  std::string id{};
  std::string kind{};
  std::string name{};
  std::string created{};
  std::optional<double> duration{};  // seconds; null when none
  int64_t size = 0;                  // -1 when a resource gave no size
  bool safe = false;
  bool gone = false;
  std::string goneBy{};  // "quaylark" or "phone" for a gone item, else empty

  friend bool operator==(const Item&, const Item&) = default;
};

// Up to which date everything is safe, and up to which the phone was freed.
struct Summary {
  std::string safeUpTo{};
  std::optional<Item> notSafe{};
  std::string deletedUpTo{};
  int64_t deletedOnPhone = 0;

  friend bool operator==(const Summary&, const Summary&) = default;
};

// States of a transfer job.
enum class JobState { kRunning, kPaused, kVerified, kFailed };
// An asset's mark in a snapshot: its fetch began, it is safe, it failed, or
// the job stopped during it (kCleared, written as the empty text).
enum class Mark { kSending, kVerified, kFailed, kCleared };

// A snapshot of the transfer job.
struct Progress {
  std::string device{};
  JobState state = JobState::kRunning;
  int64_t done = 0;   // assets finished
  int64_t total = 0;  // assets in the job
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;                          // 0 when a resource of the job has no size
  std::string file{};                              // the current asset's name while running
  double speed = 0;                                // bytes per second while running
  std::vector<std::string> failed{};               // the failed assets once the job stopped; empty while it runs
  int64_t failedCount = 0;                         // assets failed so far
  std::optional<std::vector<std::string>> safe{};  // only once verified or failed
  int64_t freedBytes = 0;
  // An event's: the marks set since the event before. Progress's: every
  // asset's current mark.
  std::map<std::string, Mark> marks{};
  std::optional<Code> error{};  // what stopped the job
  // An event's number, counting every "transfer" event of the session from
  // 1; Progress gives the number of the last event made before it, whose
  // marks and counts it includes.
  int64_t seq = 0;

  friend bool operator==(const Progress&, const Progress&) = default;
};

// What a deletion did.
struct DeleteResult {
  // null when it ended before any asset was examined for safety
  std::optional<std::vector<std::string>> deleted{};
  // reason -> assets kept for it; null only after an early failure
  std::optional<std::map<std::string, int64_t>> kept{};
  int64_t freedBytes = 0;
  // The code of the failure that ended the deletion after it had begun; the
  // fields above still tell what was deleted before it. None when the
  // deletion ran to its end.
  std::optional<Code> error{};

  friend bool operator==(const DeleteResult&, const DeleteResult&) = default;
};

// The payload of the "delete" event.
struct DeleteEvent {
  std::string device{};
  DeleteResult result{};
  std::optional<Code> error{};  // a failed deletion's code

  friend bool operator==(const DeleteEvent&, const DeleteEvent&) = default;
};

// The payload of the "checking" event: how far a deletion (asked for, or
// automatic) has read the copies back from the disk before the phone hears
// of them. The first has checked 0; the last of a deletion has ended set,
// also when the deletion stopped before it checked them all.
struct CheckingEvent {
  std::string device{};
  int64_t checked = 0;  // assets whose every copy was read back
  int64_t total = 0;    // assets to read back
  bool ended = false;

  friend bool operator==(const CheckingEvent&, const CheckingEvent&) = default;
};

// The session's events: "transfer" with a Progress, "delete" with a
// DeleteEvent, "checking" with a CheckingEvent.
using Event = std::variant<Progress, DeleteEvent, CheckingEvent>;

}  // namespace qk::session
