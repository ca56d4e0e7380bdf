/*
 * Checks ParseAddress against a table of typed addresses and checks Candidate's address text and
 * the Via and Transport words.
 */
#include <gtest/gtest.h>

#include "discovery/address.h"
#include "discovery/candidate.h"
#include "discovery/internal/host_port.h"

namespace qk::discovery {
namespace {

// A null host marks an address that must be refused with ErrAddress.
struct Case {
  const char* text;
  const char* host;  // nullptr: refused
  int port;
};

TEST(ParseAddress, Grammar) {
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20", 41820},
      {"192.168.1.20:8080", "192.168.1.20", 8080},
      {"https://192.168.1.20:41820/", "192.168.1.20", 41820},
      {"  http://192.168.1.20  ", "192.168.1.20", 41820},
      {"https://http://192.168.1.20", "192.168.1.20", 41820},  // both prefixes go, in that order
      {"http://https://192.168.1.20", nullptr, 0},
      {"\t10.0.0.1:1\n", "10.0.0.1", 1},
      {"\xc2\xa0"
       "10.0.0.1\xe3\x80\x80",
       "10.0.0.1", 41820},           // no-break and ideographic spaces
      {"10.0.0.1\xc2", nullptr, 0},  // a broken byte is no space
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {"fe80::1", "fe80::1", 41820},
      {"[fe80::1]", "fe80::1", 41820},
      {"[fe80::1]:9000", "fe80::1", 9000},
      {"FE80:0:0:0:0:0:0:1", "fe80::1", 41820},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 41820},
      {"::ffff:192.168.1.20", "192.168.1.20", 41820},
      {"[::ffff:192.168.1.20]:80", "192.168.1.20", 80},
      {"fe80::1%eth0", nullptr, 0},
      {"192.168.1", nullptr, 0},
      {"192.168.001.020", nullptr, 0},
      {"999.1.1.1", nullptr, 0},
      {"1.2.3.4.5", nullptr, 0},
      {"1.2.3.", nullptr, 0},
      {"phone.local", "phone.local", 41820},
      {"Phone-1.lan.", "Phone-1.lan.", 41820},
      {"phone.local:9", "phone.local", 9},
      {"1phone", "1phone", 41820},
      {".phone", nullptr, 0},
      {"phone..lan", nullptr, 0},
      {"phone.lan..", nullptr, 0},
      {"phone_1.lan", nullptr, 0},
      {"a.bcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij12345", nullptr, 0},  // 64
      {"a.bcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij1234",
       "a.bcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij1234", 41820},  // 63
      {"t\xc3\xa9l\xc3\xa9phone.lan", nullptr, 0},
      {"192.168.1.20:0", nullptr, 0},
      {"192.168.1.20:65536", nullptr, 0},
      {"192.168.1.20:", nullptr, 0},
      {"192.168.1.20:abc", nullptr, 0},
      {"192.168.1.20:-80", nullptr, 0},
      {"192.168.1.20:99999999999999999999", nullptr, 0},
      {"192.168.1.20:+80", "192.168.1.20", 80},
      {"192.168.1.20:0080", "192.168.1.20", 80},
      {"HTTPS://192.168.1.20", nullptr, 0},
      {"user@192.168.1.20", nullptr, 0},
      {"192.168.1.20/photos", nullptr, 0},
      {"192.168.1.20?x", nullptr, 0},
      {"192.168.1.20#x", nullptr, 0},
      {"192.168 .1.20", nullptr, 0},
      {"", nullptr, 0},
      {"   ", nullptr, 0},
      {"/", nullptr, 0},
      {"https://", nullptr, 0},
      {"[fe80::1", nullptr, 0},
      {"[fe80::1]x", nullptr, 0},
      {"[fe80::1]:9000:1", nullptr, 0},
      {"a]b:80", nullptr, 0},
      {":80", nullptr, 0},
      {"[]:80", nullptr, 0},
  };
  for (const auto& c : cases) {
    // Each failure report carries the input being parsed.
    SCOPED_TRACE(c.text);
    auto got = ParseAddress(c.text);
    if (!c.host) {
      // The stream text is only evaluated when parsing wrongly succeeded, so it reads a value that
      // exists.
      ASSERT_FALSE(got) << got->host << " " << got->port;
      EXPECT_TRUE(Is(got.error(), ErrAddress));
      // The message must be exactly what the user sees.
      EXPECT_EQ(got.error().Text(), "type an address like 192.168.1.20 or 192.168.1.20:41820");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(Candidate, AddrBracketsIPv6) {
  // Any host with a colon is treated as IPv6 and bracketed.
  EXPECT_EQ((Candidate{.host = "fe80::1", .port = 9000}).Addr(), "[fe80::1]:9000");
  EXPECT_EQ((Candidate{.host = "192.168.1.20", .port = 41820}).Addr(), "192.168.1.20:41820");
  EXPECT_EQ((Candidate{.host = "abc123.usbmux", .port = 41820}).Addr(), "abc123.usbmux:41820");
  EXPECT_EQ(kDefaultPort, 41820);
}

TEST(Candidate, Words) {
  EXPECT_EQ(ViaText(Via::kMdns), "mdns");
  EXPECT_EQ(ViaText(Via::kGateway), "gateway");
  EXPECT_EQ(ViaText(Via::kUsbmux), "usbmux");
  EXPECT_EQ(ViaText(Via::kManual), "manual");
  EXPECT_EQ(TransportText(Transport::kWifi), "wifi");
  EXPECT_EQ(TransportText(Transport::kCable), "cable");
}

}  // namespace
}  // namespace qk::discovery
