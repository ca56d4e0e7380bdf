#include "protocol/json_scan.h"

#include <array>

#include <fmt/format.h>

namespace qk::protocol {
namespace {

// A number or a literal longer than this is no value of the wire; refusing it
// also keeps the parser from copying a huge token into its error message.
constexpr size_t kMaxWord = 64;
// The collected key stops one byte past this, so any longer key differs from every known one.
constexpr size_t kMaxKey = 32;  // longer than any known key

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Covers the letters of true, false and null, digits, signs, dots and both e and E. Any other
// upper-case letter is refused as an unexpected byte.
bool wordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
}
bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Compares the raw key bytes, so a known key spelled with an escape sequence does not match and
// its value is skipped.
bool KnownKey(std::string_view k) {
  static constexpr std::array<std::string_view, 34> kKeys = {
      "v",      "deviceId", "name",    "os",      "model",    "appVersion", "fingerprint", "paired",   "delete",
      "access", "id",       "kind",    "created", "modified", "width",      "height",      "duration", "resources",
      "rid",    "mime",     "size",    "assets",  "next",     "laptopId",   "laptopName",  "token",    "proof",
      "items",  "sha256",   "deleted", "kept",    "reason",   "error",      "message"};
  for (std::string_view key : kKeys) {
    if (k == key) return true;
  }
  return false;
}

// Only the byte offset and a fixed reason go into why_. Feed's loop ends because the state is no
// longer kMore.
ValueScanner::State ValueScanner::bad(size_t at, std::string_view why) {
  state_ = State::kBad;
  why_ = fmt::format("malformed JSON at byte {} ({})", at, why);
  return state_;
}

// A value (not a key) begins at the current depth.
void ValueScanner::valueStarts(std::string& kept) {
  // Runs on the first byte of every value. When that value follows an unknown key and no enclosing
  // value is already being skipped, it records the current depth and writes null in its place;
  // inside a skipped value it only clears the flag.
  if (!skipNext_) return;
  skipNext_ = false;
  if (skipDepth_ < 0) {
    skipDepth_ = static_cast<int>(objects_.size());
    kept += "null";
  }
}

// A value ended at the current depth.
void ValueScanner::valueEnds() {
  // Ending at the depth where a skip began ends the skip. In {"junk":{"a":1}} the skip begins at
  // depth 1, and the brace closing junk pops back to 1. With no container left open, the top-level
  // value is complete.
  if (skipDepth_ == static_cast<int>(objects_.size())) skipDepth_ = -1;
  if (objects_.empty()) state_ = State::kDone;
}

ValueScanner::State ValueScanner::Feed(std::string_view piece, std::string& kept) {
  size_t i = 0;
  // Stops at the first byte after the state leaves kMore, so i counts only the bytes consumed,
  // including the one that ended the value.
  for (; i < piece.size() && state_ == State::kMore; ++i) {
    const char c = piece[i];
    const size_t at = seen_ + i;
    // Decided before the byte is handled, so both quotes of a skipped text stay out of kept.
    const bool emit = skipDepth_ < 0;
    switch (mode_) {
      case Mode::kString:
        if (emit) kept.push_back(c);
        if (c == '"') {
          mode_ = Mode::kValue;
          if (inKey_) {
            inKey_ = false;
            skipNext_ = !KnownKey(key_);
          } else {
            valueEnds();
          }
          continue;
        }
        // Only texts that are kept count: a skipped one costs nothing.
        if (emit && ++word_ > kMaxJSONText) {
          return bad(at, fmt::format("a text longer than {} bytes", kMaxJSONText));
        }
        if (inKey_ && key_.size() <= kMaxKey) key_.push_back(c);
        // The cast keeps bytes of 0x80 and above, which are negative as char, out of the control
        // check, so UTF-8 passes through unchanged.
        if (c == '\\') {
          mode_ = Mode::kEscape;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          return bad(at, "a control character in a text");
        }
        continue;
      case Mode::kEscape:
        if (emit) kept.push_back(c);
        if (inKey_ && key_.size() <= kMaxKey) key_.push_back(c);
        if (c == 'u') {
          mode_ = Mode::kHex;
          hex_ = 4;
        } else if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) {
          mode_ = Mode::kString;
        } else {
          return bad(at, "a bad escape in a text");
        }
        continue;
      case Mode::kHex:
        if (emit) kept.push_back(c);
        if (!hex(c)) return bad(at, "a bad escape in a text");
        if (--hex_ == 0) mode_ = Mode::kString;
        continue;
      case Mode::kWord:
        if (wordChar(c)) {
          if (emit) kept.push_back(c);
          if (++word_ > kMaxWord) return bad(at, fmt::format("a number or word longer than {} bytes", kMaxWord));
          continue;
        }
        // Any non-word byte ends the number or literal and is then handled as a delimiter below.
        mode_ = Mode::kValue;
        valueEnds();
        // At top level the word was the whole value, so the delimiter is consumed but not kept:
        // "12 " keeps 12.
        if (state_ != State::kMore) continue;
        // Keep one space after a kept word, so that two words apart (`[1 2]`) stay
        // apart for the parser to refuse rather than run together as another number.
        if (emit && space(c)) kept.push_back(' ');
        break;  // c is a delimiter: look at it below
      case Mode::kValue:
        break;
    }
    // Whitespace between tokens is dropped.
    if (space(c)) continue;
    const bool object = !objects_.empty() && objects_.back();
    if (c == ',' || c == ':') {
      if (skipDepth_ < 0) kept.push_back(c);
      // A comma in an object means the next text is a key; in a list it changes nothing. Commas
      // and colons are kept without checking where they stand.
      if (c == ',' && object) wantKey_ = true;
      continue;
    }
    // Any other quote, including one where no key is expected, starts a text value further down.
    if (c == '"' && object && wantKey_) {
      wantKey_ = false;
      inKey_ = true;
      key_.clear();
      word_ = 0;
      mode_ = Mode::kString;
      if (skipDepth_ < 0) kept.push_back(c);
      continue;
    }
    if (c == '}' || c == ']') {
      // A closing byte pops whatever container is innermost. It is kept before the pop, while
      // skipDepth_ still shows whether it belongs to a skipped value.
      if (objects_.empty()) return bad(at, fmt::format("an unexpected {}", c));
      if (skipDepth_ < 0) kept.push_back(c);
      objects_.pop_back();
      wantKey_ = false;
      valueEnds();
      continue;
    }
    // Every byte that reaches here starts a value.
    valueStarts(kept);
    if (skipDepth_ < 0) kept.push_back(c);
    if (c == '{' || c == '[') {
      objects_.push_back(c == '{');
      // Counted for skipped values too, so an unknown key cannot hide deep nesting; the 65th open
      // container is refused.
      if (objects_.size() > static_cast<size_t>(kMaxJSONDepth)) {
        return bad(at, fmt::format("nested deeper than {}", kMaxJSONDepth));
      }
      wantKey_ = c == '{';
    } else if (c == '"') {
      mode_ = Mode::kString;
      word_ = 0;
    } else if (wordChar(c)) {
      mode_ = Mode::kWord;
      // The first byte already counts toward kMaxWord.
      word_ = 1;
    } else {
      return bad(at, "an unexpected byte");
    }
  }
  // Later pieces report positions continuing from here.
  seen_ += i;
  return state_;
}

ValueScanner::State ValueScanner::Finish() {
  // A finished or refused scan is left as it is.
  if (state_ != State::kMore) return state_;
  // A top-level number or literal has no delimiter to end it, so the end of the text does, as with
  // true.
  if (mode_ == Mode::kWord && objects_.empty()) {
    state_ = State::kDone;
    return state_;
  }
  // Still between tokens with nothing open means no value ever began, as with empty or blank text;
  // anything else was cut off.
  return bad(seen_,
             mode_ == Mode::kValue && objects_.empty() ? "no JSON value" : "the text ends inside its JSON value");
}

}  // namespace qk::protocol
