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

[[noreturn]] void Wrong(std::string_view key, std::string_view want) {
  throw ReadError{fmt::format("\"{}\" is not {}", key, want)};
}

// The value under key, or nullptr when it is absent or null (both leave the
// field at its zero value).
const json* Find(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void Read(const json& j, const char* key, std::string& out) {
  const json* v = Find(j, key);
  if (!v) return;
  if (!v->is_string()) Wrong(key, "a text");
  out = v->get<std::string>();
}

int64_t Integer(const json& v, std::string_view key) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) Wrong(key, "a 64-bit integer");
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_integer()) Wrong(key, "an integer");
  return v.get<int64_t>();
}

void Read(const json& j, const char* key, int64_t& out) {
  if (const json* v = Find(j, key)) out = Integer(*v, key);
}

void Read(const json& j, const char* key, std::optional<int64_t>& out) {
  if (const json* v = Find(j, key)) out = Integer(*v, key);
}

void Read(const json& j, const char* key, std::optional<double>& out) {
  const json* v = Find(j, key);
  if (!v) return;
  if (!v->is_number()) Wrong(key, "a number");
  out = v->get<double>();
}

void Read(const json& j, const char* key, std::optional<std::string>& out) {
  const json* v = Find(j, key);
  if (!v) return;
  if (!v->is_string()) Wrong(key, "a text");
  out = v->get<std::string>();
}

void Read(const json& j, const char* key, bool& out) {
  const json* v = Find(j, key);
  if (!v) return;
  if (!v->is_boolean()) Wrong(key, "a boolean");
  out = v->get<bool>();
}

void Object(const json& j, std::string_view what) {
  if (!j.is_object()) Wrong(what, "an object");
}

void Load(const json& j, Info& v);
void Load(const json& j, Resource& v);
void Load(const json& j, Asset& v);
void Load(const json& j, DeleteItem& v);
void Load(const json& j, Kept& v);

void Load(const json& j, std::string& v) {
  if (!j.is_string()) Wrong("list item", "a text");
  v = j.get<std::string>();
}

template <class T>
void Read(const json& j, const char* key, std::vector<T>& out) {
  const json* v = Find(j, key);
  if (!v) return;
  if (!v->is_array()) Wrong(key, "a list");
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
  Object(j, "info");
  Read(j, "v", v.V);
  Read(j, "deviceId", v.DeviceID);
  Read(j, "name", v.Name);
  Read(j, "os", v.OS);
  Read(j, "model", v.Model);
  Read(j, "appVersion", v.AppVersion);
  Read(j, "fingerprint", v.Fingerprint);
  Read(j, "paired", v.Paired);
  Read(j, "delete", v.Delete);
  Read(j, "access", v.Access);
}

void Load(const json& j, Resource& v) {
  Object(j, "resource");
  Read(j, "rid", v.RID);
  Read(j, "name", v.Name);
  Read(j, "mime", v.MIME);
  Read(j, "size", v.Size);
}

void Load(const json& j, Asset& v) {
  Object(j, "asset");
  Read(j, "id", v.ID);
  Read(j, "kind", v.Kind);
  Read(j, "created", v.Created);
  Read(j, "modified", v.Modified);
  Read(j, "width", v.Width);
  Read(j, "height", v.Height);
  Read(j, "duration", v.Duration);
  Read(j, "resources", v.Resources);
}

void Load(const json& j, AssetPage& v) {
  Object(j, "asset page");
  Read(j, "assets", v.Assets);
  Read(j, "next", v.Next);
}

void Load(const json& j, PairRequest& v) {
  Object(j, "pair request");
  Read(j, "laptopId", v.LaptopID);
  Read(j, "laptopName", v.LaptopName);
  Read(j, "proof", v.Proof);
}

void Load(const json& j, PairResponse& v) {
  Object(j, "pair response");
  Read(j, "deviceId", v.DeviceID);
  Read(j, "name", v.Name);
  Read(j, "token", v.Token);
  Read(j, "proof", v.Proof);
}

void Load(const json& j, DeleteItem& v) {
  Object(j, "delete item");
  Read(j, "id", v.ID);
  Read(j, "rid", v.RID);
  Read(j, "sha256", v.SHA256);
}

void Load(const json& j, DeleteRequest& v) {
  Object(j, "delete request");
  Read(j, "items", v.Items);
}

void Load(const json& j, Kept& v) {
  Object(j, "kept item");
  Read(j, "id", v.ID);
  Read(j, "reason", v.Reason);
}

void Load(const json& j, DeleteResponse& v) {
  Object(j, "delete response");
  Read(j, "deleted", v.Deleted);
  Read(j, "kept", v.Kept);
}

void Load(const json& j, HashResponse& v) {
  Object(j, "hash answer");
  Read(j, "sha256", v.SHA256);
}

void Load(const json& j, Error& v) {
  Object(j, "error");
  Read(j, "error", v.Code);
  Read(j, "message", v.Message);
}

template <class T>
ordered_json List(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(ToJSON(item));
  return out;
}

ordered_json List(const std::vector<std::string>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

template <class T>
ordered_json Nullable(const std::optional<T>& v) {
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
  j["size"] = Nullable(v.Size);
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
  j["duration"] = Nullable(v.Duration);
  j["resources"] = List(v.Resources);
  return j;
}

ordered_json ToJSON(const AssetPage& v) {
  ordered_json j;
  j["assets"] = List(v.Assets);
  j["next"] = Nullable(v.Next);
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
  j["items"] = List(v.Items);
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
  j["deleted"] = List(v.Deleted);
  j["kept"] = List(v.Kept);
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
