// The subset of Apple's XML property lists that the multiplexer speaks:
// requests of text and integers, answers of any plain value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace qk::usbmux::plist {

struct Value;
// Keys in ascending byte order, which is also the order they are written in.
using Dict = std::map<std::string, Value>;
using Array = std::vector<Value>;
using Bytes = std::vector<uint8_t>;

// One decoded value. `date` elements come out as their text, unparsed.
struct Value {
  std::variant<Dict, Array, bool, Bytes, std::string, double, int64_t> v;

  Value() = default;
  template <class T>
  requires std::is_constructible_v<decltype(v), T&&> Value(T&& x)
      : v(std::forward<T>(x)) {}               // NOLINT(google-explicit-constructor)
  Value(const char* s) : v(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(int n) : v(int64_t{n}) {}              // NOLINT(google-explicit-constructor)

  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v);
  }

  friend bool operator==(const Value&, const Value&) = default;
};

// Deepest accepted nesting of a decoded value (the outermost value is depth 0).
inline constexpr int kMaxDepth = 16;

// The whole document for a request: the fixed declaration, document type and
// plist lines, then the entries. Only text and integer values can be written;
// any other kind fails with "usbmux: cannot encode <kind>".
Result<std::string> Encode(const Dict& message);

// XML text escaping as requests use it: & < > " ' and tab, LF, CR as
// references; characters XML does not allow and invalid UTF-8 become U+FFFD.
std::string EscapeText(std::string_view s);

// Decodes the first value of a document (inside its <plist> element, if any).
Result<Value> Decode(std::string_view xml);

// The name of a value's kind, for messages ("dict", "integer", …).
std::string_view KindName(const Value& value);

}  // namespace qk::usbmux::plist
