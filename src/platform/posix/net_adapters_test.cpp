#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/sandbox.h"

#include "platform/internal/adapter_sources.h"
#include "platform/net_adapters.h"

namespace qk::platform {
namespace {

TEST(RouteTable, DefaultRoutesWithGateways) {
  // Rows are tab-separated, and the header row is skipped by position, not by content.
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "usb0\t00000000\t012AA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"     // default via 192.168.42.1
      "usb0\t002AA8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"     // on-link network, no gateway
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"  // default via 192.168.1.1
      "wlan0\t0000000A\t0100000A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"    // 10.0.0.0/8 via 10.0.0.1: not default
      "eth9\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"     // not up
      "broken line\n"
      "eth1\t00000000\tZZ\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  auto got = detail::ParseRouteTable(table);
  // Gateways are expected in host order: "012AA8C0" read as a little-endian word is 0xC0A82A01,
  // which is 192.168.42.1.
  std::vector<std::pair<std::string, Ipv4>> want = {{"usb0", 0xC0A82A01}, {"wlan0", 0xC0A80101}};
  EXPECT_EQ(got, want);
  // Empty text has no header and no rows, so the result is an empty list.
  EXPECT_TRUE(detail::ParseRouteTable("").empty());
}

class Sysfs : public ::testing::Test {
 protected:
  // An adapter whose device sits at devicePath and is driven by driver.
  void adapter(const std::string& name, const std::string& devicePath, const std::string& driver) {
    namespace fs = std::filesystem;
    // The fake tree mirrors sysfs: class/net/<name>/device links into devices/, and the device's
    // driver link points into drivers/, so AdapterDescription follows both links.
    fs::create_directories(root_ / "devices" / devicePath);
    fs::create_directories(root_ / "drivers" / driver);
    fs::create_directories(root_ / "class/net" / name);
    fs::create_directory_symlink(root_ / "devices" / devicePath, root_ / "class/net" / name / "device");
    fs::create_directory_symlink(root_ / "drivers" / driver, root_ / "devices" / devicePath / "driver");
  }
  std::string desc(const std::string& name) { return detail::AdapterDescription(root_ / "class/net", name); }
  test::Sandbox sandbox_{"sysfs"};
  // Members are set up in declaration order, so root_ reads the root of a sandbox that already
  // exists.
  std::filesystem::path root_{sandbox_.Root()};
};

TEST_F(Sysfs, DriverNameAndUsbBus) {
  // The first two devices sit under usbN components and gain " usb"; "usbish" fails the
  // digits-only check.
  adapter("enx0a1b", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "cdc_ether");
  adapter("usb0", "pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0", "rndis_host");
  adapter("eth0", "pci0000:00/0000:00:1f.6", "e1000e");
  adapter("wlan0", "pci0000:00/0000:00:14.3/usbish", "iwlwifi");
  // Without a device link, read_symlink fails and the description is empty, the same as for a name
  // with no folder at all.
  std::filesystem::create_directories(root_ / "class/net/veth0");  // virtual: no device
  EXPECT_EQ(desc("enx0a1b"), "cdc_ether usb");
  EXPECT_EQ(desc("usb0"), "rndis_host usb");
  EXPECT_EQ(desc("eth0"), "e1000e");
  EXPECT_EQ(desc("wlan0"), "iwlwifi");
  EXPECT_EQ(desc("veth0"), "");
  EXPECT_EQ(desc("missing"), "");
}

TEST(NetInterfaces, ListsLoopbackWithItsAddress) {
  auto list = NetInterfaces();
  ASSERT_TRUE(list) << list.error().Text();
  auto lo = std::find_if(list->begin(), list->end(), [](const NetInterface& i) { return i.loopback; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->up);
  EXPECT_GT(lo->index, 0);
  ASSERT_FALSE(lo->addrs.empty());
  EXPECT_EQ(lo->addrs[0], (Ipv4Net{0x7F000001, 0xFF000000}));
  EXPECT_EQ(Ipv4Text(lo->addrs[0].addr), "127.0.0.1");
  // The adapter list leaves loopback out.
  auto adapters = NetAdapters();
  ASSERT_TRUE(adapters) << adapters.error().Text();
  for (const auto& a : *adapters) EXPECT_NE(a.name, lo->name);
}

}  // namespace
}  // namespace qk::platform
