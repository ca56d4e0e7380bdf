#include "store/codec.h"

#include <cstring>
#include <limits>
#include <span>
#include <variant>

#include <nlohmann/json.hpp>

namespace qk::store::codec {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- writing --------------------------------------------------------------

// Dumps j and escapes more than JSON's minimum: <, > and & (so the text is safe
// inside HTML) and the line and paragraph separators (which end a line in
// JavaScript).
// These characters can only stand inside strings of the dump. Invalid UTF-8 in
// a text becomes U+FFFD rather than failing.
std::string dump(const ordered_json& j, int indent) {
  std::string raw = j.dump(indent, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xe2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

ordered_json deviceJson(const Device& d) {
  ordered_json j = ordered_json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["os"] = d.os;
  j["model"] = d.model;
  j["fingerprint"] = d.fingerprint;
  j["token"] = d.token;
  j["host"] = d.host;
  j["port"] = d.port;
  if (!d.destination.empty()) j["destination"] = d.destination;
  if (d.autoDelete) j["autoDelete"] = true;
  if (d.keepMonths != 0) j["keepMonths"] = d.keepMonths;
  if (!d.keepSince.empty()) j["keepSince"] = d.keepSince;
  j["pairedAt"] = FormatRFC3339(d.pairedAt);
  return j;
}

// ---- reading: field tables -------------------------------------------------

template <class T>
using Member = std::variant<std::string T::*, int64_t T::*, int T::*, bool T::*, Time T::*>;

template <class T>
struct Field {
  std::string_view key;
  Member<T> member;
};

const Field<Entry> kEntryFields[] = {
    {"device", &Entry::device}, {"asset", &Entry::asset},     {"rid", &Entry::rid},   {"modified", &Entry::modified},
    {"name", &Entry::name},     {"path", &Entry::path},       {"size", &Entry::size}, {"sha256", &Entry::sha256},
    {"safeAt", &Entry::safeAt}, {"created", &Entry::created},
};
const Field<Gone> kGoneFields[] = {
    {"device", &Gone::device}, {"asset", &Gone::asset}, {"at", &Gone::at}, {"by", &Gone::by}, {"back", &Gone::back},
};
const Field<Device> kDeviceFields[] = {
    {"id", &Device::id},
    {"name", &Device::name},
    {"os", &Device::os},
    {"model", &Device::model},
    {"fingerprint", &Device::fingerprint},
    {"token", &Device::token},
    {"host", &Device::host},
    {"port", &Device::port},
    {"destination", &Device::destination},
    {"autoDelete", &Device::autoDelete},
    {"keepMonths", &Device::keepMonths},
    {"keepSince", &Device::keepSince},
    {"pairedAt", &Device::pairedAt},
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The exact key first, else one that differs only in case, so a file whose keys
// were written with another case still reads.
template <class T>
const Field<T>* findField(std::span<const Field<T>> fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (equalFold(f.key, key)) return &f;
  }
  return nullptr;
}

template <class T>
std::string_view typeName(const Field<T>& f) {
  switch (f.member.index()) {
    case 0:
      return "text";
    case 1:
    case 2:
      return "a whole number";
    case 3:
      return "true or false";
    default:
      return "a time as text";
  }
}

// Stores a text into a string or time field; false for any other field.
template <class T>
bool setFromString(T& out, const Field<T>& f, std::string&& v) {
  if (auto m = std::get_if<std::string T::*>(&f.member)) {
    out.** m = std::move(v);
    return true;
  }
  if (auto m = std::get_if<Time T::*>(&f.member)) {
    auto t = ParseRFC3339(v);
    if (!t) return false;
    out.** m = *t;
    return true;
  }
  return false;
}

template <class T>
bool setFromInt(T& out, const Field<T>& f, int64_t v) {
  if (auto m = std::get_if<int64_t T::*>(&f.member)) {
    out.** m = v;
    return true;
  }
  if (auto m = std::get_if<int T::*>(&f.member)) {
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    out.** m = static_cast<int>(v);
    return true;
  }
  return false;
}

template <class T>
bool setFromBool(T& out, const Field<T>& f, bool v) {
  if (auto m = std::get_if<bool T::*>(&f.member)) {
    out.** m = v;
    return true;
  }
  return false;
}

// ---- reading one log line, without building a document ---------------------

// A SAX consumer that fills a flat record from one JSON object. Values of
// unknown keys, nested ones included, are checked for syntax and skipped. The
// top level may be null, which reads as a zero record.
template <class T>
class RecordSax {
 public:
  RecordSax(T& out, std::span<const Field<T>> fields) : out_(out), fields_(fields) {}

  bool null() {
    return scalar([] { return true; });
  }
  bool boolean(bool v) {
    return scalar([&] { return setFromBool(out_, *field_, v); });
  }
  bool number_integer(json::number_integer_t v) {
    return scalar([&] { return setFromInt(out_, *field_, v); });
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar([&] {
      return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
             setFromInt(out_, *field_, static_cast<int64_t>(v));
    });
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return scalar([] { return false; });
  }
  bool string(json::string_t& v) {
    return scalar([&] { return setFromString(out_, *field_, std::move(v)); });
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return depth_ == 0 ? false : open(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ == 1) field_ = findField(fields_, k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A scalar at the top is refused (a bare null is taken before parsing);
  // inside the object it fills its field when the key is known.
  template <class F>
  bool scalar(F set) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && field_) {
      bool ok = set();
      field_ = nullptr;
      return ok;
    }
    return true;
  }
  bool open() {
    if (depth_ == 1 && field_) return false;  // a known key with an object or array
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  T& out_;
  std::span<const Field<T>> fields_;
  int depth_ = 0;
  const Field<T>* field_ = nullptr;
};

template <class T>
bool decodeLine(std::string_view line, T& out, std::span<const Field<T>> fields) {
  out = T{};
  if (line == "null") return true;
  RecordSax<T> sax(out, fields);
  return json::sax_parse(line.begin(), line.end(), &sax, json::input_format_t::json, true);
}

// ---- reading devices.json, through a document (the file is small) -----------

// What a value is, in words a person can check against the file.
std::string_view kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "text";
    case json::value_t::boolean:
      return "true or false";
    case json::value_t::array:
      return "a list";
    case json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// Names the field by its path in the file ("devices[0].port") and says what
// was expected and found; it never quotes the value, which may be a token.
Error typeError(const json& v, std::string_view field, std::string_view expected) {
  return Errorf("{}: expected {}, found {}", field, expected, kindOf(v));
}

Result<void> decodeDevice(const json& obj, Device& d, std::string_view path) {
  for (const auto& [k, v] : obj.items()) {
    const Field<Device>* f = findField(std::span<const Field<Device>>(kDeviceFields), k);
    if (!f || v.is_null()) continue;
    bool ok = false;
    if (v.is_string()) {
      std::string s = v.get<std::string>();
      ok = setFromString(d, *f, std::move(s));
      if (!ok && std::holds_alternative<Time Device::*>(f->member)) {
        // The time's own reason, which quotes only the timestamp.
        return Fail(Errorf("{}.{}: {}", path, f->key, ParseRFC3339(v.get<std::string>()).error()));
      }
    } else if (v.is_boolean()) {
      ok = setFromBool(d, *f, v.get<bool>());
    } else if (v.is_number_integer()) {
      ok = v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? false
               : setFromInt(d, *f, v.get<int64_t>());
    }
    if (!ok) return Fail(typeError(v, fmt::format("{}.{}", path, f->key), typeName(*f)));
  }
  return {};
}

}  // namespace

std::string EncodeDevicesFile(const DevicesFile& file) {
  ordered_json j = ordered_json::object();
  j["laptopId"] = file.laptopId;
  j["devices"] = ordered_json::array();
  for (const Device& d : file.devices) j["devices"].push_back(deviceJson(d));
  return dump(j, 2);
}

Result<DevicesFile> DecodeDevicesFile(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    // nlohmann's own message quotes the text it last read, which may be part
    // of a token; only the position is kept.
    if (e.byte > text.size()) return Fail(Errorf("the text ends before the JSON does"));
    return Fail(Errorf("invalid JSON at byte {}", e.byte));
  } catch (const json::out_of_range&) {
    // A number too large for a double (1e999) is refused here, not by the
    // lexer; its message quotes the number, which is left out too.
    return Fail(Errorf("a number is out of range"));
  } catch (const json::exception&) {
    return Fail(Errorf("invalid JSON"));
  }
  DevicesFile out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Fail(Errorf("expected an object, found {}", kindOf(doc)));
  }
  for (const auto& [k, v] : doc.items()) {
    if (v.is_null()) continue;
    if (equalFold(k, "laptopId")) {
      if (!v.is_string()) return Fail(typeError(v, "laptopId", "text"));
      out.laptopId = v.get<std::string>();
    } else if (equalFold(k, "devices")) {
      if (!v.is_array()) return Fail(typeError(v, "devices", "a list"));
      out.devices.clear();
      for (const json& item : v) {
        Device d;
        if (!item.is_null()) {
          const std::string path = fmt::format("devices[{}]", out.devices.size());
          if (!item.is_object()) return Fail(typeError(item, path, "an object"));
          QK_TRY(decodeDevice(item, d, path));
        }
        out.devices.push_back(std::move(d));
      }
    }
  }
  return out;
}

std::string EncodeEntryLine(const Entry& e) {
  ordered_json j = ordered_json::object();
  j["device"] = e.device;
  j["asset"] = e.asset;
  j["rid"] = e.rid;
  j["modified"] = e.modified;
  j["name"] = e.name;
  j["path"] = e.path;
  j["size"] = e.size;
  j["sha256"] = e.sha256;
  j["safeAt"] = FormatRFC3339(e.safeAt);
  if (!e.created.empty()) j["created"] = e.created;
  std::string line = dump(j, -1);
  line += '\n';
  return line;
}

std::string EncodeGoneLine(const Gone& g) {
  ordered_json j = ordered_json::object();
  j["device"] = g.device;
  j["asset"] = g.asset;
  j["at"] = FormatRFC3339(g.at);
  j["by"] = g.by;
  if (g.back) j["back"] = true;
  std::string line = dump(j, -1);
  line += '\n';
  return line;
}

bool DecodeEntry(std::string_view line, Entry& out) {
  return decodeLine(line, out, std::span<const Field<Entry>>(kEntryFields));
}

bool DecodeGone(std::string_view line, Gone& out) {
  return decodeLine(line, out, std::span<const Field<Gone>>(kGoneFields));
}

}  // namespace qk::store::codec
