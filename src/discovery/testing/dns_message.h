// Test helper: building DNS messages byte by byte, hostile ones included.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qk::discovery::testing {

class Message {
 public:
  // A response header (QR set) with the given counts.
  static Message Response(uint16_t questions, uint16_t answers, uint16_t authority = 0, uint16_t additional = 0) {
    Message m;
    m.U16(0).U16(0x8400).U16(questions).U16(answers).U16(authority).U16(additional);
    return m;
  }
  Message& U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Message& U16(uint16_t v) { return U8(v >> 8).U8(v & 0xff); }
  Message& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xffff); }
  Message& Raw(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // Labels then the terminating zero.
  Message& Name(std::initializer_list<std::string_view> labels) {
    for (auto l : labels) U8(static_cast<uint8_t>(l.size())).Raw(l);
    return U8(0);
  }
  Message& Pointer(uint16_t to) { return U16(0xC000 | to); }
  // Type, class, TTL and the data's length; the data follows.
  Message& Fixed(uint16_t type, uint16_t cls, uint32_t ttl, uint16_t len) {
    return U16(type).U16(cls).U32(ttl).U16(len);
  }
  // TXT data: length-prefixed strings.
  static std::string Txt(std::initializer_list<std::string_view> strings) {
    std::string out;
    for (auto s : strings) out += static_cast<char>(s.size()) + std::string(s);
    return out;
  }
  size_t Size() const { return bytes.size(); }

  std::vector<uint8_t> bytes;
};

// A full announcement of one instance "<instance>._quaylark._tcp.local" on
// host "<host>.local" at addr:port with the TXT strings.
inline Message Announcement(std::string_view instance, std::string_view host, std::array<uint8_t, 4> addr,
                            uint16_t port, std::initializer_list<std::string_view> txt, uint32_t ttl = 120) {
  Message m = Message::Response(0, 4);
  size_t service = m.Size();
  m.Name({"_quaylark", "_tcp", "local"}).Fixed(12, 1, ttl, static_cast<uint16_t>(instance.size() + 3));
  size_t inst = m.Size();
  m.U8(static_cast<uint8_t>(instance.size())).Raw(instance).Pointer(static_cast<uint16_t>(service));
  std::string t = Message::Txt(txt);
  m.Pointer(static_cast<uint16_t>(inst)).Fixed(16, 0x8001, ttl, static_cast<uint16_t>(t.size())).Raw(t);
  m.Pointer(static_cast<uint16_t>(inst)).Fixed(33, 0x8001, ttl, static_cast<uint16_t>(6 + 1 + host.size() + 6 + 1));
  m.U16(0).U16(0).U16(port);
  size_t hostAt = m.Size();
  m.Name({host, "local"});
  m.Pointer(static_cast<uint16_t>(hostAt)).Fixed(1, 0x8001, ttl, 4).U8(addr[0]).U8(addr[1]).U8(addr[2]).U8(addr[3]);
  return m;
}

}  // namespace qk::discovery::testing
