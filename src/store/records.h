// The records that the store keeps: a paired phone (Device), a file that is
// safe on the laptop (Entry) and an asset that left a phone (Gone).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/rfc3339.h"

namespace qk::store {

// The zero instant of a record's timestamp (0001-01-01T00:00:00Z): what a
// missing timestamp reads as, and what an unset one is written as.
Time ZeroTime();

// One paired phone, as devices.json keeps it (keys in this order; destination,
// autoDelete, keepMonths and keepSince are left out of the file when empty,
// false or 0).
struct Device {
  std::string id{};  // the phone's device identifier; the key of the record
  std::string name{};
  std::string os{};
  std::string model{};
  std::string fingerprint{};  // SHA-256 of the phone's certificate, lower-case hex
  std::string token{};        // plain in memory only; protected in the file
  std::string host{};         // last known host
  int port = 0;               // last known port
  std::string destination{};  // where this phone's items are copied
  bool autoDelete = false;    // delete safe items after a transfer
  int keepMonths = 0;         // recent months kept on the phone
  std::string keepSince{};    // YYYY-MM-DD from which items stay on the phone
  Time pairedAt = ZeroTime();

  friend bool operator==(const Device&, const Device&) = default;
};

// What one pairing gave a phone: its certificate, its token and when.
struct Pairing {
  std::string fingerprint{};
  std::string token{};
  Time pairedAt = ZeroTime();

  friend bool operator==(const Pairing&, const Pairing&) = default;
};
Pairing PairingOf(const Device& d);

// A change to some settings of one stored phone: the fields that are set.
// The store makes it on the record as it stands at that moment, so what
// another call changed meanwhile stays.
struct DeviceChange {
  std::optional<std::string> host{};  // with port: where the phone was reached
  std::optional<int> port{};
  std::optional<std::string> name{};
  std::optional<std::string> destination{};
  std::optional<bool> autoDelete{};
  std::optional<int> keepMonths{};  // with keepSince: the whole keep window
  std::optional<std::string> keepSince{};
  // Made only while the phone is still paired this way: a change learnt under
  // an earlier pairing means nothing to a newer one.
  std::optional<Pairing> pairing{};
};

// One file of one asset that was copied and verified (a line of history.jsonl).
struct Entry {
  std::string device{};
  std::string asset{};
  std::string rid{};
  std::string modified{};  // the asset's modified text as the phone gave it; may be empty
  std::string name{};
  std::string path{};  // the verified copy on the laptop
  int64_t size = 0;
  std::string sha256{};  // 64 lower-case hex digits
  Time safeAt = ZeroTime();
  std::string created{};  // left out of the file when empty

  friend bool operator==(const Entry&, const Entry&) = default;
};

// An asset that left a phone (a line of gone.jsonl).
struct Gone {
  std::string device{};
  std::string asset{};
  Time at = ZeroTime();
  std::string by{};   // "quaylark" or "phone"
  bool back = false;  // seen on the phone again; cancels the earlier records

  friend bool operator==(const Gone&, const Gone&) = default;
};

// The records as the system's messages print them (%+v):
// {Device:d Asset:a RID:photo … SafeAt:2025-01-02 03:04:05 +0000 UTC Created:}
std::string EntryText(const Entry& e);
std::string GoneText(const Gone& g);

}  // namespace qk::store
