/*
 * Maps the wire records to and from nlohmann JSON. Reading goes Decode, then ParseBounded, then
 * FromJSON, then the record's load. Each load first requires an object and then pulls every field
 * with a typed read overload. An absent or null key leaves its field value-initialised, and a
 * wrong type throws ReadError naming the key; list reads prefix their own key on the way out.
 * FromJSON turns ReadError and library exceptions into a failed Result. Writing goes through
 * ToJSON, which builds ordered_json in field order and writes empty optionals as null.
 */
#include "protocol/json.h"

#include <limits>
#include <spanstream>

#include <fmt/format.h>

#include "protocol/internal/bounded_json.h"

namespace qk::protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Thrown inside this file only; Decode and FromJSON turn it into an Error.
struct ReadError {
  // Built only from key names and type words fixed in this file, never from bytes of the answer,
  // so an error cannot repeat what the peer sent.
  std::string what;
};

[[noreturn]] void wrong(std::string_view key, std::string_view want) {
  throw ReadError{fmt::format("\"{}\" is not {}", key, want)};
}

// The value under key, or nullptr when it is absent or null (both leave the
// field at its zero value).
const json* find(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void read(const json& j, const char* key, std::string& out) {
  const json* v = find(j, key);
  if (!v) return;
  if (!v->is_string()) wrong(key, "a text");
  out = v->get<std::string>();
}

// Accepts both integer kinds the library keeps. A non-negative parsed integer is stored unsigned,
// so it is range-checked before the cast: 9223372036854775807 reads, while 18446744073709551615
// fails. A floating value such as 1.5 fails the second check.
int64_t integer(const json& v, std::string_view key) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) wrong(key, "a 64-bit integer");
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_integer()) wrong(key, "an integer");
  return v.get<int64_t>();
}

void read(const json& j, const char* key, int64_t& out) {
  if (const json* v = find(j, key)) out = integer(*v, key);
}

void read(const json& j, const char* key, std::optional<int64_t>& out) {
  if (const json* v = find(j, key)) out = integer(*v, key);
}

// Any number kind passes, so an integer such as 3 reads as 3.0.
void read(const json& j, const char* key, std::optional<double>& out) {
  const json* v = find(j, key);
  if (!v) return;
  if (!v->is_number()) wrong(key, "a number");
  out = v->get<double>();
}

void read(const json& j, const char* key, std::optional<std::string>& out) {
  const json* v = find(j, key);
  if (!v) return;
  if (!v->is_string()) wrong(key, "a text");
  out = v->get<std::string>();
}

void read(const json& j, const char* key, bool& out) {
  const json* v = find(j, key);
  if (!v) return;
  if (!v->is_boolean()) wrong(key, "a boolean");
  out = v->get<bool>();
}

void object(const json& j, std::string_view what) {
  if (!j.is_object()) wrong(what, "an object");
}

// Declared ahead of the list template so that its unqualified call to load can find the element
// readers.
void load(const json& j, Info& v);
void load(const json& j, Resource& v);
void load(const json& j, Asset& v);
void load(const json& j, DeleteItem& v);
void load(const json& j, Kept& v);

// Element reader for text lists such as deleted. No key is known here, so the message says list
// item and the list reader prepends the key.
void load(const json& j, std::string& v) {
  if (!j.is_string()) wrong("list item", "a text");
  v = j.get<std::string>();
}

// Replaces any earlier contents. An item's error gets the list key prepended at each level, so a
// bad size inside a page becomes assets: resources: "size" is not an integer.
template <class T>
void read(const json& j, const char* key, std::vector<T>& out) {
  const json* v = find(j, key);
  if (!v) return;
  if (!v->is_array()) wrong(key, "a list");
  out.clear();
  out.reserve(v->size());
  for (const json& item : *v) {
    T t{};
    try {
      load(item, t);
    } catch (const ReadError& e) {
      throw ReadError{fmt::format("{}: {}", key, e.what)};
    }
    out.push_back(std::move(t));
  }
}

// Each read below leaves its field as FromJSON created it when the key is absent or null, so the
// order of the reads does not matter.
void load(const json& j, Info& v) {
  object(j, "info");
  read(j, "v", v.v);
  read(j, "deviceId", v.deviceId);
  read(j, "name", v.name);
  read(j, "os", v.os);
  read(j, "model", v.model);
  read(j, "appVersion", v.appVersion);
  read(j, "fingerprint", v.fingerprint);
  read(j, "paired", v.paired);
  read(j, "delete", v.deleteMode);
  read(j, "access", v.access);
}

void load(const json& j, Resource& v) {
  object(j, "resource");
  read(j, "rid", v.rid);
  read(j, "name", v.name);
  read(j, "mime", v.mime);
  read(j, "size", v.size);
}

void load(const json& j, Asset& v) {
  object(j, "asset");
  read(j, "id", v.id);
  read(j, "kind", v.kind);
  read(j, "created", v.created);
  read(j, "modified", v.modified);
  read(j, "width", v.width);
  read(j, "height", v.height);
  read(j, "duration", v.duration);
  read(j, "resources", v.resources);
}

// next stays nullopt when it is absent or null.
void load(const json& j, AssetPage& v) {
  object(j, "asset page");
  read(j, "assets", v.assets);
  read(j, "next", v.next);
}

void load(const json& j, PairRequest& v) {
  object(j, "pair request");
  read(j, "laptopId", v.laptopId);
  read(j, "laptopName", v.laptopName);
  read(j, "proof", v.proof);
}

void load(const json& j, PairResponse& v) {
  object(j, "pair response");
  read(j, "deviceId", v.deviceId);
  read(j, "name", v.name);
  read(j, "token", v.token);
  read(j, "proof", v.proof);
}

void load(const json& j, DeleteItem& v) {
  object(j, "delete item");
  read(j, "id", v.id);
  read(j, "rid", v.rid);
  read(j, "sha256", v.sha256);
}

void load(const json& j, DeleteRequest& v) {
  object(j, "delete request");
  read(j, "items", v.items);
}

void load(const json& j, Kept& v) {
  object(j, "kept item");
  read(j, "id", v.id);
  read(j, "reason", v.reason);
}

void load(const json& j, DeleteResponse& v) {
  object(j, "delete response");
  read(j, "deleted", v.deleted);
  read(j, "kept", v.kept);
}

void load(const json& j, HashResponse& v) {
  object(j, "hash answer");
  read(j, "sha256", v.sha256);
}

// The wire key error fills the code field.
void load(const json& j, Error& v) {
  object(j, "error");
  read(j, "error", v.code);
  read(j, "message", v.message);
}

// Each item goes through its own ToJSON overload.
template <class T>
ordered_json list(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(ToJSON(item));
  return out;
}

// A plain overload for text lists. It is preferred over the template for vector<string>, which has
// no ToJSON for its items.
ordered_json list(const std::vector<std::string>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// An empty optional becomes an explicit null, which find on the reading side treats like absence,
// giving nullopt back.
template <class T>
ordered_json nullable(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

// out starts value-initialised, which is the zero value that absent and null keys rely on.
template <class T>
Result<T> FromJSON(const json& j) {
  T out{};
  try {
    load(j, out);
  } catch (const ReadError& e) {
    return Fail(NewError(e.what));
  } catch (const json::exception& e) {
    return Fail(NewError(e.what()));
  }
  return out;
}

template <class T>
Result<T> Decode(std::string_view text) {
  // Answers come from the phone: read them bounded (depth, values, only the
  // keys the records know, ill-formed UTF-8 as U+FFFD), never as a full tree.
  auto j = ParseBounded(text);
  if (!j) return Fail(j.error());
  return FromJSON<T>(*j);
}

// For answers already run through a ValueScanner: only the parse and the mapping remain.
template <class T>
Result<T> DecodeKept(std::string_view kept) {
  auto j = ParseKept(kept);
  if (!j) return Fail(j.error());
  return FromJSON<T>(*j);
}

// The templates are declared in json.h without bodies, so every record used with them needs its
// explicit instantiation here.
#define QK_PROTOCOL_RECORD(T)                          \
  template Result<T> FromJSON<T>(const json& j);       \
  template Result<T> Decode<T>(std::string_view text); \
  template Result<T> DecodeKept<T>(std::string_view kept);
QK_PROTOCOL_RECORD(Info)
QK_PROTOCOL_RECORD(Resource)
QK_PROTOCOL_RECORD(Asset)
QK_PROTOCOL_RECORD(AssetPage)
QK_PROTOCOL_RECORD(PairRequest)
QK_PROTOCOL_RECORD(PairResponse)
QK_PROTOCOL_RECORD(DeleteItem)
QK_PROTOCOL_RECORD(DeleteRequest)
QK_PROTOCOL_RECORD(Kept)
QK_PROTOCOL_RECORD(DeleteResponse)
QK_PROTOCOL_RECORD(HashResponse)
QK_PROTOCOL_RECORD(Error)
#undef QK_PROTOCOL_RECORD

ordered_json ToJSON(const Info& v) {
  ordered_json j;
  j["v"] = v.v;
  j["deviceId"] = v.deviceId;
  j["name"] = v.name;
  j["os"] = v.os;
  j["model"] = v.model;
  j["appVersion"] = v.appVersion;
  j["fingerprint"] = v.fingerprint;
  j["paired"] = v.paired;
  j["delete"] = v.deleteMode;
  // Left out when empty; reading a missing access gives the empty text again, so a round trip
  // keeps equality.
  if (!v.access.empty()) j["access"] = v.access;
  return j;
}

ordered_json ToJSON(const Resource& v) {
  ordered_json j;
  j["rid"] = v.rid;
  j["name"] = v.name;
  j["mime"] = v.mime;
  // size, duration and next go through nullable so that a missing value is written as null rather
  // than 0.
  j["size"] = nullable(v.size);
  return j;
}

ordered_json ToJSON(const Asset& v) {
  ordered_json j;
  j["id"] = v.id;
  j["kind"] = v.kind;
  j["created"] = v.created;
  j["modified"] = v.modified;
  j["width"] = v.width;
  j["height"] = v.height;
  j["duration"] = nullable(v.duration);
  j["resources"] = list(v.resources);
  return j;
}

ordered_json ToJSON(const AssetPage& v) {
  ordered_json j;
  j["assets"] = list(v.assets);
  j["next"] = nullable(v.next);
  return j;
}

ordered_json ToJSON(const PairRequest& v) {
  ordered_json j;
  j["laptopId"] = v.laptopId;
  j["laptopName"] = v.laptopName;
  j["proof"] = v.proof;
  return j;
}

ordered_json ToJSON(const PairResponse& v) {
  ordered_json j;
  j["deviceId"] = v.deviceId;
  j["name"] = v.name;
  j["token"] = v.token;
  j["proof"] = v.proof;
  return j;
}

ordered_json ToJSON(const DeleteItem& v) {
  ordered_json j;
  j["id"] = v.id;
  j["rid"] = v.rid;
  j["sha256"] = v.sha256;
  return j;
}

ordered_json ToJSON(const DeleteRequest& v) {
  ordered_json j;
  j["items"] = list(v.items);
  return j;
}

ordered_json ToJSON(const Kept& v) {
  ordered_json j;
  j["id"] = v.id;
  j["reason"] = v.reason;
  return j;
}

ordered_json ToJSON(const DeleteResponse& v) {
  ordered_json j;
  j["deleted"] = list(v.deleted);
  j["kept"] = list(v.kept);
  return j;
}

ordered_json ToJSON(const HashResponse& v) {
  ordered_json j;
  j["sha256"] = v.sha256;
  return j;
}

ordered_json ToJSON(const Error& v) {
  ordered_json j;
  j["error"] = v.code;
  j["message"] = v.message;
  return j;
}

}  // namespace qk::protocol
