// JSON mapping of the wire records. Readers ignore keys they do not know and
// leave absent keys (and null) at the zero value; the nullable fields stay
// absent rather than 0. Writers emit keys in the records' order.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "protocol/error.h"
#include "protocol/records.h"

namespace qk::protocol {

// Reads a record from the first JSON value of text; bytes after that value are
// ignored. A value that is not an object, or a key of the wrong type, fails.
template <class T>
Result<T> Decode(std::string_view text);

// Reads a record from the bytes that a ValueScanner kept of an answer.
template <class T>
Result<T> DecodeKept(std::string_view kept);

// Reads a record from JSON that was already parsed.
template <class T>
Result<T> FromJSON(const nlohmann::json& j);

nlohmann::ordered_json ToJSON(const Info& v);
nlohmann::ordered_json ToJSON(const Resource& v);
nlohmann::ordered_json ToJSON(const Asset& v);
nlohmann::ordered_json ToJSON(const AssetPage& v);
nlohmann::ordered_json ToJSON(const PairRequest& v);
nlohmann::ordered_json ToJSON(const PairResponse& v);
nlohmann::ordered_json ToJSON(const DeleteItem& v);
nlohmann::ordered_json ToJSON(const DeleteRequest& v);
nlohmann::ordered_json ToJSON(const Kept& v);
nlohmann::ordered_json ToJSON(const DeleteResponse& v);
nlohmann::ordered_json ToJSON(const HashResponse& v);
nlohmann::ordered_json ToJSON(const Error& v);

// The record as compact JSON text. Text that is not valid UTF-8 is written
// with U+FFFD in place of the broken bytes, so writing cannot fail.
template <class T>
std::string Encode(const T& v) {
  return ToJSON(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qk::protocol
