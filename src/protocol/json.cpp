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

void Load(const json& j, Info& v);
void Load(const json& j, Resource& v);
void Load(const json& j, Asset& v);
void Load(const json& j, DeleteItem& v);
void Load(const json& j, Kept& v);

void Load(const json& j, std::string& v) {
  if (!j.is_string()) wrong("list item", "a text");
  v = j.get<std::string>();
}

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
      Load(item, t);
    } catch (const ReadError& e) {
      throw ReadError{fmt::format("{}: {}", key, e.what)};
    }
    out.push_back(std::move(t));
  }
}

void Load(const json& j, Info& v) {
  object(j, "info");
  read(j, "v", v.V);
  read(j, "deviceId", v.DeviceID);
  read(j, "name", v.Name);
  read(j, "os", v.OS);
  read(j, "model", v.Model);
  read(j, "appVersion", v.AppVersion);
  read(j, "fingerprint", v.Fingerprint);
  read(j, "paired", v.Paired);
  read(j, "delete", v.Delete);
  read(j, "access", v.Access);
}

void Load(const json& j, Resource& v) {
  object(j, "resource");
  read(j, "rid", v.RID);
  read(j, "name", v.Name);
  read(j, "mime", v.MIME);
  read(j, "size", v.Size);
}

void Load(const json& j, Asset& v) {
  object(j, "asset");
  read(j, "id", v.ID);
  read(j, "kind", v.Kind);
  read(j, "created", v.Created);
  read(j, "modified", v.Modified);
  read(j, "width", v.Width);
  read(j, "height", v.Height);
  read(j, "duration", v.Duration);
  read(j, "resources", v.Resources);
}

void Load(const json& j, AssetPage& v) {
  object(j, "asset page");
  read(j, "assets", v.Assets);
  read(j, "next", v.Next);
}

void Load(const json& j, PairRequest& v) {
  object(j, "pair request");
  read(j, "laptopId", v.LaptopID);
  read(j, "laptopName", v.LaptopName);
  read(j, "proof", v.Proof);
}

void Load(const json& j, PairResponse& v) {
  object(j, "pair response");
  read(j, "deviceId", v.DeviceID);
  read(j, "name", v.Name);
  read(j, "token", v.Token);
  read(j, "proof", v.Proof);
}

void Load(const json& j, DeleteItem& v) {
  object(j, "delete item");
  read(j, "id", v.ID);
  read(j, "rid", v.RID);
  read(j, "sha256", v.SHA256);
}

void Load(const json& j, DeleteRequest& v) {
  object(j, "delete request");
  read(j, "items", v.Items);
}

void Load(const json& j, Kept& v) {
  object(j, "kept item");
  read(j, "id", v.ID);
  read(j, "reason", v.Reason);
}

void Load(const json& j, DeleteResponse& v) {
  object(j, "delete response");
  read(j, "deleted", v.Deleted);
  read(j, "kept", v.Kept);
}

void Load(const json& j, HashResponse& v) {
  object(j, "hash answer");
  read(j, "sha256", v.SHA256);
}

void Load(const json& j, Error& v) {
  object(j, "error");
  read(j, "error", v.Code);
  read(j, "message", v.Message);
}

template <class T>
ordered_json list(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(ToJSON(item));
  return out;
}

ordered_json list(const std::vector<std::string>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

template <class T>
ordered_json nullable(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

template <class T>
Result<T> FromJSON(const json& j) {
  T out{};
  try {
    Load(j, out);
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

template <class T>
Result<T> DecodeKept(std::string_view kept) {
  auto j = ParseKept(kept);
  if (!j) return Fail(j.error());
  return FromJSON<T>(*j);
}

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
  j["v"] = v.V;
  j["deviceId"] = v.DeviceID;
  j["name"] = v.Name;
  j["os"] = v.OS;
  j["model"] = v.Model;
  j["appVersion"] = v.AppVersion;
  j["fingerprint"] = v.Fingerprint;
  j["paired"] = v.Paired;
  j["delete"] = v.Delete;
  if (!v.Access.empty()) j["access"] = v.Access;
  return j;
}

ordered_json ToJSON(const Resource& v) {
  ordered_json j;
  j["rid"] = v.RID;
  j["name"] = v.Name;
  j["mime"] = v.MIME;
  j["size"] = nullable(v.Size);
  return j;
}

ordered_json ToJSON(const Asset& v) {
  ordered_json j;
  j["id"] = v.ID;
  j["kind"] = v.Kind;
  j["created"] = v.Created;
  j["modified"] = v.Modified;
  j["width"] = v.Width;
  j["height"] = v.Height;
  j["duration"] = nullable(v.Duration);
  j["resources"] = list(v.Resources);
  return j;
}

ordered_json ToJSON(const AssetPage& v) {
  ordered_json j;
  j["assets"] = list(v.Assets);
  j["next"] = nullable(v.Next);
  return j;
}

ordered_json ToJSON(const PairRequest& v) {
  ordered_json j;
  j["laptopId"] = v.LaptopID;
  j["laptopName"] = v.LaptopName;
  j["proof"] = v.Proof;
  return j;
}

ordered_json ToJSON(const PairResponse& v) {
  ordered_json j;
  j["deviceId"] = v.DeviceID;
  j["name"] = v.Name;
  j["token"] = v.Token;
  j["proof"] = v.Proof;
  return j;
}

ordered_json ToJSON(const DeleteItem& v) {
  ordered_json j;
  j["id"] = v.ID;
  j["rid"] = v.RID;
  j["sha256"] = v.SHA256;
  return j;
}

ordered_json ToJSON(const DeleteRequest& v) {
  ordered_json j;
  j["items"] = list(v.Items);
  return j;
}

ordered_json ToJSON(const Kept& v) {
  ordered_json j;
  j["id"] = v.ID;
  j["reason"] = v.Reason;
  return j;
}

ordered_json ToJSON(const DeleteResponse& v) {
  ordered_json j;
  j["deleted"] = list(v.Deleted);
  j["kept"] = list(v.Kept);
  return j;
}

ordered_json ToJSON(const HashResponse& v) {
  ordered_json j;
  j["sha256"] = v.SHA256;
  return j;
}

ordered_json ToJSON(const Error& v) {
  ordered_json j;
  j["error"] = v.Code;
  j["message"] = v.Message;
  return j;
}

}  // namespace qk::protocol
