/*
 * Builds the fixed mDNS query for PTR records of _quaylark._tcp.local and parses response messages
 * into Records, keeping only class-IN records of types A, AAAA, PTR, TXT and SRV. ReadName walks
 * labels and compression pointers under a name length limit and a pointer limit. ParseResponse
 * uses ReadName for every name and bounds-checks each fixed field, so any malformed part refuses
 * the whole message. NameKey gives a case-insensitive key for comparing names, which IsServiceName
 * and IsService use against the service name.
 */
#include <algorithm>
#include <cctype>

#include "discovery/internal/dns.h"

namespace qk::discovery {

// The unicast-response bit is the top bit of the class field; leaving it clear asks for answers
// sent to the group.
const std::array<uint8_t, 38> kQuery = {
    0, 0,                      // ID
    0, 0,                      // flags: a standard query
    0, 1,                      // one question
    0, 0,   0,   0,   0,   0,  // no answers, authority or additional records
    9, '_', 'q', 'u', 'a', 'y', 'l', 'a', 'r', 'k', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12,  // PTR
    0, 1,  // IN, unicast-response bit clear
};

namespace {

uint16_t u16(std::span<const uint8_t> m, size_t p) { return static_cast<uint16_t>(m[p] << 8 | m[p + 1]); }
uint32_t u32(std::span<const uint8_t> m, size_t p) { return uint32_t{u16(m, p)} << 16 | u16(m, p + 2); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Returns the labels and the position just past the name where it first appears; once a pointer is
// followed, next stays two bytes past that first pointer.
Result<NameAt> ReadName(std::span<const uint8_t> msg, size_t pos) {
  constexpr size_t kMaxName = 255;
  constexpr int kMaxPointers = 64;
  NameAt out;
  size_t total = 0;
  int pointers = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= msg.size()) return Fail(ErrMalformed);
    uint8_t b = msg[pos];
    if (b == 0) {
      if (!jumped) out.next = pos + 1;
      return out;
    }
    // Lengths below 64 are labels, 192 and above are pointers, and 64 to 191 are refused.
    if (b < 64) {
      if (pos + 1 + b > msg.size()) return Fail(ErrMalformed);
      // total counts each label's length byte but not the final zero: four 62-byte labels and one
      // 2-byte label give 4 * 63 + 3 = 255 and pass, and one byte more fails.
      total += b + 1;
      if (total > kMaxName) return Fail(ErrMalformed);
      out.labels.emplace_back(reinterpret_cast<const char*>(msg.data() + pos + 1), b);
      pos += 1 + b;
    } else if (b >= 192) {
      if (pos + 1 >= msg.size()) return Fail(ErrMalformed);
      // More than 64 pointers is taken as a loop, which stops a pointer to itself from running
      // forever.
      if (++pointers > kMaxPointers) return Fail(ErrMalformed);
      if (!jumped) {
        out.next = pos + 2;
        jumped = true;
      }
      // The target is the low 6 bits of the first byte followed by the whole second byte, an
      // offset from the start of the message.
      pos = static_cast<size_t>(b & 0x3f) << 8 | msg[pos + 1];
    } else {
      return Fail(ErrMalformed);
    }
  }
}

TxtMap ParseTxt(std::span<const uint8_t> data) {
  TxtMap out;
  size_t p = 0;
  while (p < data.size()) {
    size_t n = data[p];
    // A string running past the data ends the walk, keeping the pairs already read.
    if (p + 1 + n > data.size()) break;
    std::string_view s(reinterpret_cast<const char*>(data.data() + p + 1), n);
    p += 1 + n;
    auto eq = s.find('=');
    // Without '=' the whole string is the key and the value is empty; keys are lower-cased while
    // values keep their case.
    std::string key = lower(std::string(s.substr(0, eq)));
    if (key.empty()) continue;
    std::string value = eq == std::string_view::npos ? "" : std::string(s.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));  // keeps the first
  }
  return out;
}

Result<std::vector<Record>> ParseResponse(std::span<const uint8_t> msg) {
  if (msg.size() < 12) return Fail(ErrMalformed);
  // A clear QR bit marks a query, including our own heard back, which yields no records rather
  // than an error.
  if ((msg[2] & 0x80) == 0) return std::vector<Record>{};  // a query
  size_t questions = u16(msg, 4);
  // Answer, authority and additional records are read alike. The sum of three 16-bit counts fits
  // easily in size_t, and huge counts fail at the first missing record.
  size_t records = size_t{u16(msg, 6)} + u16(msg, 8) + u16(msg, 10);
  size_t pos = 12;
  for (size_t i = 0; i < questions; ++i) {
    auto name = QK_TRY(ReadName(msg, pos));
    if (name.next + 4 > msg.size()) return Fail(ErrMalformed);
    pos = name.next + 4;
  }
  std::vector<Record> out;
  for (size_t i = 0; i < records; ++i) {
    auto name = QK_TRY(ReadName(msg, pos));
    pos = name.next;
    // Type, class, TTL and data length take 10 bytes. The data bounds are checked before the class
    // filter, so even a skipped record must fit.
    if (pos + 10 > msg.size()) return Fail(ErrMalformed);
    uint16_t typ = u16(msg, pos), cls = u16(msg, pos + 2);
    uint32_t ttl = u32(msg, pos + 4);
    size_t len = u16(msg, pos + 8);
    size_t data = pos + 10;
    if (data + len > msg.size()) return Fail(ErrMalformed);
    pos = data + len;
    if ((cls & 0x7fff) != 1) continue;  // the top bit is the cache-flush bit
    Record r{.name = std::move(name.labels), .typ = typ, .ttl = ttl};
    switch (typ) {
      case kTypeA:
      case kTypeAAAA:
        // A wrong address length fails the whole message, not just this record.
        if (len != (typ == kTypeA ? 4u : 16u)) return Fail(ErrMalformed);
        r.ip.assign(msg.begin() + data, msg.begin() + data + len);
        break;
      case kTypePTR:
        // The name may point anywhere in the message, like every name.
        r.target = QK_TRY(ReadName(msg, data)).labels;
        break;
      case kTypeTXT:
        r.txt = ParseTxt(msg.subspan(data, len));
        break;
      case kTypeSRV:
        // Priority, weight and port take 6 bytes, so at least one byte must remain for the target
        // name.
        if (len < 7) return Fail(ErrMalformed);
        r.port = u16(msg, data + 4);
        r.target = QK_TRY(ReadName(msg, data + 6)).labels;
        break;
      default:
        continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Joins labels with a zero byte instead of a dot, so the single label a.b gives a different key
// from the labels a and b.
std::string NameKey(const Labels& labels) {
  std::string key;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) key.push_back('\0');
    key += labels[i];
  }
  return lower(std::move(key));
}

namespace {
const std::string& serviceKey() {
  // Built once, on first use.
  static const std::string kServiceKey = NameKey({"_quaylark", "_tcp", "local"});
  return kServiceKey;
}
}  // namespace

bool IsServiceName(const Labels& labels) { return labels.size() == 3 && NameKey(labels) == serviceKey(); }

// True for exactly one instance label in front of the service name, in any letter case.
bool IsService(const Labels& labels) {
  return labels.size() == 4 && NameKey(Labels(labels.begin() + 1, labels.end())) == serviceKey();
}

}  // namespace qk::discovery
