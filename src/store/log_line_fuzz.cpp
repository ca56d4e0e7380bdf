// Fuzzes the reading of one line of history.jsonl and of gone.jsonl. A record
// that reads must write as exactly one line that reads as the same record, and
// the quick reader of our own lines, wherever it takes a line, must give what
// the general decoder gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/codec.h"
#include "store/internal/own_line.h"

namespace {

template <class T>
void Line(std::string_view text, bool (*decode)(std::string_view, T&), std::string (*encode)(const T&)) {
  T first;
  if (!decode(text, first)) return;
  std::string line = encode(first);
  if (line.empty() || line.find('\n') != line.size() - 1) std::abort();
  T again;
  if (!decode(std::string_view(line).substr(0, line.size() - 1), again) || !(again == first)) std::abort();
}

void OwnEntry(std::string_view text) {
  qk::store::EntryView v;
  if (!qk::store::ReadOwnEntry(text, v)) return;
  qk::store::Entry general;
  const qk::store::Entry quick = qk::store::EntryOf(v);
  if (!qk::store::codec::DecodeEntry(text, general) || !(general == quick)) std::abort();
}

void OwnGone(std::string_view text) {
  qk::store::GoneView v;
  if (!qk::store::ReadOwnGone(text, v)) return;
  qk::store::Gone general;
  if (!qk::store::codec::DecodeGone(text, general) || !(general == qk::store::GoneOf(v))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qk::store;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Line<Entry>(text, codec::DecodeEntry, codec::EncodeEntryLine);
  Line<Gone>(text, codec::DecodeGone, codec::EncodeGoneLine);
  OwnEntry(text);
  OwnGone(text);
  return 0;
}
