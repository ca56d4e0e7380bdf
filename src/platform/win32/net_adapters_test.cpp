/*
 * Tests the Windows adapter list at three levels: the buffer-growing read driven by a scripted
 * call, the walk over a hand-built linked list, and the live system list checked against the
 * interface list. GrowingList answers as GetAdaptersInfo would and records each size it is handed,
 * so the test can check the sizes the loop chose. The walk test links adapters and address records
 * on the stack by their Next pointers, so the order of the links, not of the declarations, sets
 * the order checked.
 */
#include "platform/net_adapters.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/net_interfaces.h"
#include "platform/sys_error.h"
#include "platform/win32/internal/adapters_info.h"

namespace qk::platform {
namespace {

// A GetAdaptersInfo that wants bigger buffers a given number of times, and
// records the sizes it was given.
struct GrowingList {
  // How many calls answer ERROR_BUFFER_OVERFLOW before one succeeds; it counts down with each
  // call.
  int overflows = 0;
  std::vector<ULONG> sizes{};
  ULONG operator()(IP_ADAPTER_INFO* buf, ULONG* size) {
    sizes.push_back(*size);
    // Post-decrement: with overflows 3, calls one to three overflow and the fourth succeeds.
    if (overflows-- > 0) {
      *size += 1000;
      return ERROR_BUFFER_OVERFLOW;
    }
    // A success writes one zeroed record with a name and a null Next, so the buffer holds one
    // adapter.
    std::memset(buf, 0, sizeof *buf);
    std::strcpy(buf->AdapterName, "{GUID}");
    return ERROR_SUCCESS;
  }
};

TEST(AdaptersInfo, GrowsTheBufferAsAskedUpToFourCalls) {
  // Three overflows: the first call gets 16384, each later one the size the last asked for, 1000
  // more each time, and the fourth succeeds.
  GrowingList three{.overflows = 3};
  auto read = detail::ReadAdaptersInfo(std::ref(three));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(three.sizes, (std::vector<ULONG>{16384, 17384, 18384, 19384}));
  // The buffer is counted in 8-byte words rounded up, so its bytes reach at least the last size
  // asked.
  EXPECT_GE(read->size() * sizeof(uint64_t), 19384u);

  // Four overflows use up all four calls; the loop fails on the fourth rather than make a fifth.
  GrowingList four{.overflows = 4};
  auto failed = detail::ReadAdaptersInfo(std::ref(four));
  ASSERT_FALSE(failed);
  EXPECT_EQ(As<SysError>(failed.error())->code, ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(four.sizes.size(), 4u);

  // Any other error fails at once with its own code, while ERROR_NO_DATA gives an empty list, not
  // a failure.
  auto other = detail::ReadAdaptersInfo([](IP_ADAPTER_INFO*, ULONG*) -> ULONG { return ERROR_NOT_SUPPORTED; });
  ASSERT_FALSE(other);
  EXPECT_EQ(As<SysError>(other.error())->code, ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(detail::ReadAdaptersInfo([](IP_ADAPTER_INFO*, ULONG*) -> ULONG { return ERROR_NO_DATA; })->empty());
}

// strncpy fills the fixed field; a text shorter than the field ends with a zero byte.
void SetText(IP_ADDRESS_STRING& s, const char* text) { std::strncpy(s.String, text, sizeof s.String); }

TEST(AdaptersInfo, WalksNamesAddressesAndGateways) {
  // The links run usb, loop, wifi: the loopback adapter in the middle must drop out while wifi
  // after it is still reached.
  IP_ADAPTER_INFO usb{}, wifi{}, loop{};
  usb.Next = &loop;
  loop.Next = &wifi;
  // Fields filled to the last byte still end at their size.
  std::memset(usb.AdapterName, 'n', sizeof usb.AdapterName);
  std::strcpy(usb.Description, "Remote NDIS based Internet Sharing Device");
  SetText(usb.IpAddressList.IpAddress, "192.168.42.129");
  SetText(usb.IpAddressList.IpMask, "255.255.255.0");
  IP_ADDR_STRING second{}, zero{};
  usb.IpAddressList.Next = &zero;
  zero.Next = &second;
  SetText(zero.IpAddress, "0.0.0.0");
  SetText(zero.IpMask, "0.0.0.0");
  SetText(second.IpAddress, "10.1.2.3");
  SetText(second.IpMask, "255.0.0.0");
  SetText(usb.GatewayList.IpAddress, "192.168.42.1");

  loop.Type = MIB_IF_TYPE_LOOPBACK;
  std::strcpy(loop.AdapterName, "loopback");

  std::strcpy(wifi.AdapterName, "{wifi}");
  std::strcpy(wifi.Description, "Wi-Fi");
  SetText(wifi.IpAddressList.IpAddress, "not an address");
  SetText(wifi.IpAddressList.IpMask, "255.255.255.0");
  SetText(wifi.GatewayList.IpAddress, "0.0.0.0");

  auto list = detail::WalkAdaptersInfo(&usb);
  ASSERT_EQ(list.size(), 2u);
  // The name filled to its last byte comes out at exactly the field's size.
  EXPECT_EQ(list[0].name, std::string(sizeof usb.AdapterName, 'n'));
  EXPECT_EQ(list[0].desc, "Remote NDIS based Internet Sharing Device");
  EXPECT_EQ(list[0].addrs, (std::vector<Ipv4Net>{{0xC0A82A81, 0xFFFFFF00}, {0x0A010203, 0xFF000000}}));
  EXPECT_EQ(list[0].gateways, (std::vector<Ipv4>{0xC0A82A01}));
  EXPECT_EQ(list[1].name, "{wifi}");
  EXPECT_TRUE(list[1].addrs.empty());
  EXPECT_TRUE(list[1].gateways.empty());
}

// Runs against the real system, so it checks only what should hold on any machine: names present,
// no zero address or gateway.
TEST(AdaptersInfo, TheSystemsListAnswers) {
  // Only asks the system: nothing is sent.
  auto list = NetAdapters();
  ASSERT_TRUE(list) << list.error().Text();
  for (const NetAdapter& a : *list) {
    EXPECT_FALSE(a.name.empty());
    for (const Ipv4Net& n : a.addrs) EXPECT_NE(n.addr, 0u) << a.name;
    for (Ipv4 g : a.gateways) EXPECT_NE(g, 0u) << a.name;
  }
  auto ifaces = NetInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().Text();
  bool loopback = false;
  for (const NetInterface& i : *ifaces) {
    for (const Ipv4Net& n : i.addrs) loopback = loopback || (i.loopback && n.addr == 0x7F000001);
  }
  EXPECT_TRUE(loopback) << "127.0.0.1 is on a loopback interface";
}

}  // namespace
}  // namespace qk::platform
