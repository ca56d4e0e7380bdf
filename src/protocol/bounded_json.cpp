#include "protocol/internal/bounded_json.h"

#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "protocol/json_scan.h"

namespace qk::protocol {
namespace {

using nlohmann::json;

// Reads a text as UTF-8 with every ill-formed byte turned into U+FFFD, as the
// parser pulls it, so no sanitised copy of the whole answer is made.
class ValidBytes {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  ValidBytes(const char* at, const char* end) : at_(at), end_(end) { settle(); }

  char operator*() const { return repl_ ? kRepl[3 - repl_] : *at_; }
  ValidBytes& operator++() {
    if (repl_) {
      --repl_;
    } else {
      ++at_;
      --valid_;
    }
    settle();
    return *this;
  }
  bool operator==(const ValidBytes& o) const { return at_ == o.at_ && repl_ == o.repl_; }
  bool operator!=(const ValidBytes& o) const { return !(*this == o); }

 private:
  static constexpr char kRepl[3] = {'\xEF', '\xBF', '\xBD'};

  // Between runes: decide what the next one is.
  void settle() {
    if (repl_ || valid_ > 0 || at_ == end_) return;
    Rune r = DecodeRune(std::string_view(at_, static_cast<size_t>(end_ - at_)));
    if (r.value == kReplacementChar && r.width == 1) {
      ++at_;  // the ill-formed byte is read as the three bytes of U+FFFD
      repl_ = 3;
    } else {
      valid_ = r.width;
    }
  }

  const char* at_;
  const char* end_;
  int repl_ = 0;      // bytes of U+FFFD still to give
  size_t valid_ = 0;  // bytes of a well-formed rune still to give
};

// Builds the tree of the known keys only, with a cap on depth and values.
class Builder {
 public:
  json root;
  std::optional<std::string> failure;

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return value(v); }
  bool string(json::string_t& v) { return value(std::move(v)); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(size_t) { return open(json::value_t::object); }
  bool start_array(size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (skipping_ > 0) return true;
    skipNext_ = !KnownKey(k);
    if (!skipNext_) key_ = std::move(k);
    return true;
  }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The parser's own message quotes the text it stopped at, which may hold
    // whatever the peer sent; the position is enough to find the fault.
    return fail(fmt::format("malformed JSON at byte {}", position));
  }

 private:
  bool fail(std::string why) {
    if (!failure) failure = std::move(why);
    return false;
  }

  // Whether the next value is to be skipped; uses up a pending unknown key.
  bool skipThis() {
    if (skipping_ > 0) return true;
    if (skipNext_) {
      skipNext_ = false;
      return true;
    }
    return false;
  }

  template <class V>
  bool value(V&& v) {
    if (skipThis()) return true;
    if (++values_ > kMaxJSONValues) return fail(fmt::format("more than {} values", kMaxJSONValues));
    place(json(std::forward<V>(v)));
    return true;
  }

  bool open(json::value_t kind) {
    if (stack_.size() + static_cast<size_t>(skipping_) >= static_cast<size_t>(kMaxJSONDepth)) {
      return fail(fmt::format("nested deeper than {}", kMaxJSONDepth));
    }
    if (skipping_ > 0 || skipThis()) {
      ++skipping_;
      return true;
    }
    if (++values_ > kMaxJSONValues) return fail(fmt::format("more than {} values", kMaxJSONValues));
    stack_.push_back(place(json(kind)));
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
    } else if (!stack_.empty()) {
      stack_.pop_back();
    }
    return true;
  }

  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  std::vector<json*> stack_;
  std::string key_;
  bool skipNext_ = false;
  int skipping_ = 0;  // depth inside a value being skipped
  size_t values_ = 0;
};

}  // namespace

Result<json> ParseKept(std::string_view kept) {
  Builder b;
  const char* end = kept.data() + kept.size();
  bool ok = json::sax_parse(ValidBytes(kept.data(), end), ValidBytes(end, end), &b, json::input_format_t::json, false);
  if (!ok || b.failure) return Fail(NewError(b.failure.value_or("malformed JSON")));
  return std::move(b.root);
}

Result<json> ParseBounded(std::string_view text) {
  ValueScanner scan;
  std::string kept;
  scan.Feed(text, kept);
  if (scan.Finish() != ValueScanner::State::kDone) return Fail(NewError(scan.Why()));
  return ParseKept(kept);
}

}  // namespace qk::protocol
