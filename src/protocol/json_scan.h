// Reading the first JSON value of an answer piece by piece as it arrives: the
// scan finds where that value ends, so a reader can stop there instead of
// waiting for the end of the body; it refuses a value that is too deep or
// lexically hostile before any parser sees it; and it keeps only the keys
// that some record of the wire reads, so that a peer cannot make the reader
// hold bytes no record wants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qk::protocol {

// Nesting deeper than this is refused: no record of the wire goes past 4.
inline constexpr int kMaxJSONDepth = 64;
// A text (a string value) longer than this is refused: names, identifiers
// and messages are far shorter.
inline constexpr size_t kMaxJSONText = 1 << 20;

// Whether some record of the wire reads this key.
bool KnownKey(std::string_view key);

class ValueScanner {
 public:
  enum class State { kMore, kDone, kBad };

  // Scans the next piece of the text and appends to kept the bytes of the
  // first value, with the value of every unknown key written as null. Once
  // that value is complete the state is kDone and later pieces are not
  // looked at.
  State Feed(std::string_view piece, std::string& kept);
  // The text has ended: a value still open is refused.
  State Finish();

  State Current() const { return state_; }
  // With kBad: why, as "malformed JSON at byte N (…)".
  const std::string& Why() const { return why_; }

 private:
  State bad(size_t at, std::string_view why);
  void valueStarts(std::string& kept);
  void valueEnds();

  enum class Mode : uint8_t { kValue, kString, kEscape, kHex, kWord };
  State state_ = State::kMore;
  Mode mode_ = Mode::kValue;
  std::vector<bool> objects_;  // the open containers: true for an object
  bool wantKey_ = false;       // the next string in this object is a key
  bool inKey_ = false;         // the string being read is a key
  std::string key_;            // its bytes so far (a little past any known key)
  bool skipNext_ = false;      // the next value belongs to an unknown key
  int skipDepth_ = -1;         // the depth at which a skipped value began
  int hex_ = 0;                // hex digits still due after \u
  size_t word_ = 0;            // length of the number, literal or text being read
  size_t seen_ = 0;            // bytes fed so far
  std::string why_;
};

}  // namespace qk::protocol
