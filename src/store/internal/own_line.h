// A reader for the log lines this program writes itself: the keys in their
// fixed order, no white space, texts without escapes. It reads such a line in
// one pass without allocating; any other line (damaged, escaped, written by
// hand or by another program) it leaves to the general decoder of codec.h,
// which gives the same record wherever both can read a line. Internal to the
// store.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/rfc3339.h"
#include "store/records.h"

namespace qk::store {

// Views into the line; valid while the line is.
struct EntryView {
  std::string_view device, asset, rid, modified, name, path, sha256, created;
  int64_t size = 0;
  Time safeAt;
};

struct GoneView {
  std::string_view device, asset, by;
  Time at;
  bool back = false;
};

// The records the views show, and views of records.
Entry EntryOf(const EntryView& v);
Gone GoneOf(const GoneView& v);
EntryView ViewOf(const Entry& e);
GoneView ViewOf(const Gone& g);

// True when line is in our own form and out holds it; false means only "not
// in our own form": the line may still be valid, so ask the general decoder.
bool ReadOwnEntry(std::string_view line, EntryView& out);
bool ReadOwnGone(std::string_view line, GoneView& out);

}  // namespace qk::store
