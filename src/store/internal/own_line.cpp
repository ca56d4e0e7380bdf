#include "store/internal/own_line.h"

#include "base/utf8.h"

namespace qk::store {
namespace {

// A cursor over one line. Every step either matches exactly or gives up.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  // The text up to the next quote, which is consumed. Refuses an escape or a
  // control character (both legal JSON, left to the general decoder) and
  // invalid UTF-8 (which the general decoder refuses too).
  bool Text(std::string_view& out) {
    size_t start = pos_;
    bool ascii = true;
    for (; pos_ < s_.size(); ++pos_) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) ascii = false;
    }
    if (pos_ == s_.size()) return false;
    out = s_.substr(start, pos_ - start);
    ++pos_;
    return ascii || ValidUTF8(out);
  }

  // A non-negative integer as our writer prints it: no sign, no leading zero,
  // few enough digits that it cannot overflow.
  bool Count(int64_t& out) {
    size_t start = pos_;
    int64_t v = 0;
    for (; pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; ++pos_) {
      // Stop adding once too long: a damaged line may carry any number of digits.
      if (pos_ - start < 18) v = v * 10 + (s_[pos_] - '0');
    }
    size_t n = pos_ - start;
    if (n == 0 || n > 18 || (n > 1 && s_[start] == '0')) return false;
    out = v;
    return true;
  }

  // A quoted time.
  bool Timestamp(Time& out) {
    std::string_view text;
    if (!Literal("\"") || !Text(text)) return false;
    auto t = ParseRFC3339(text);
    if (!t) return false;
    out = *t;
    return true;
  }

  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Entry EntryOf(const EntryView& v) {
  return Entry{std::string(v.device),
               std::string(v.asset),
               std::string(v.rid),
               std::string(v.modified),
               std::string(v.name),
               std::string(v.path),
               v.size,
               std::string(v.sha256),
               v.safeAt,
               std::string(v.created)};
}

Gone GoneOf(const GoneView& v) {
  return Gone{std::string(v.device), std::string(v.asset), v.at, std::string(v.by), v.back};
}

EntryView ViewOf(const Entry& e) {
  return EntryView{e.device, e.asset, e.rid, e.modified, e.name, e.path, e.sha256, e.created, e.size, e.safeAt};
}

GoneView ViewOf(const Gone& g) { return GoneView{g.device, g.asset, g.by, g.at, g.back}; }

bool ReadOwnEntry(std::string_view line, EntryView& out) {
  Cursor c(line);
  out.created = {};
  if (!(c.Literal(R"({"device":")") && c.Text(out.device) && c.Literal(R"(,"asset":")") && c.Text(out.asset) &&
        c.Literal(R"(,"rid":")") && c.Text(out.rid) && c.Literal(R"(,"modified":")") && c.Text(out.modified) &&
        c.Literal(R"(,"name":")") && c.Text(out.name) && c.Literal(R"(,"path":")") && c.Text(out.path) &&
        c.Literal(R"(,"size":)") && c.Count(out.size) && c.Literal(R"(,"sha256":")") && c.Text(out.sha256) &&
        c.Literal(R"(,"safeAt":)") && c.Timestamp(out.safeAt))) {
    return false;
  }
  if (c.Literal(R"(,"created":")") && !c.Text(out.created)) return false;
  return c.Literal("}") && c.AtEnd();
}

bool ReadOwnGone(std::string_view line, GoneView& out) {
  Cursor c(line);
  out.back = false;
  if (!(c.Literal(R"({"device":")") && c.Text(out.device) && c.Literal(R"(,"asset":")") && c.Text(out.asset) &&
        c.Literal(R"(,"at":)") && c.Timestamp(out.at) && c.Literal(R"(,"by":")") && c.Text(out.by))) {
    return false;
  }
  if (c.Literal(R"(,"back":true)")) out.back = true;
  return c.Literal("}") && c.AtEnd();
}

}  // namespace qk::store
