// Test helper: the network rig this test process runs in (tests/rig/rig.sh
// run), read from its QK_RIG_* variables. Anything that searches the network
// asks for Current() first and skips when it fails, so it never runs on the
// machine's real interfaces.
#pragma once

#include <sys/stat.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

namespace qk::rig {

struct Phone {
  std::string addr;  // its IPv4 address in the phone namespace; phone 1 is the gateway
  int port = 0;      // 41820
  std::string fingerprint;
  std::string deviceId;
  std::string name;
  std::string code;
  std::string state;  // path of its state.json
};

struct Rig {
  std::string dir;
  std::string script;  // rig.sh
  std::string laptopNs;
  std::string phoneNs;
  std::string laptopIface;  // usb0
  std::string laptopAddr;
  std::string gateway;
  std::vector<Phone> phones;
  std::string usbmux;        // "127.0.0.1:27015" when the fake multiplexer runs, else empty
  std::string usbmuxSerial;  // the serial it lists for phone 1
};

namespace detail {
inline std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}
}  // namespace detail

// The rig, or the reason there is none (for GTEST_SKIP). Besides the
// variables, the process must really be in the rig's laptop namespace.
inline std::expected<Rig, std::string> Current() {
  using detail::Env;
  Rig r;
  r.dir = Env("QK_RIG");
  if (r.dir.empty()) return std::unexpected("not in the network rig: run under tests/rig/rig.sh run -- <test>");
  r.script = Env("QK_RIG_SCRIPT");
  r.laptopNs = Env("QK_RIG_LAPTOP_NS");
  r.phoneNs = Env("QK_RIG_PHONE_NS");
  struct stat self {
  }, ns{};
  if (::stat("/proc/self/ns/net", &self) != 0 || ::stat(("/run/netns/" + r.laptopNs).c_str(), &ns) != 0 ||
      self.st_ino != ns.st_ino || self.st_dev != ns.st_dev) {
    return std::unexpected("QK_RIG is set but this process is not in the rig's laptop namespace " + r.laptopNs);
  }
  r.laptopIface = Env("QK_RIG_LAPTOP_IFACE");
  r.laptopAddr = Env("QK_RIG_LAPTOP_ADDR");
  r.gateway = Env("QK_RIG_GATEWAY");
  int n = std::atoi(Env("QK_RIG_PHONES").c_str());
  for (int i = 1; i <= n; ++i) {
    std::string p = "QK_RIG_PHONE" + std::to_string(i) + "_";
    r.phones.push_back(Phone{.addr = Env(p + "ADDR"),
                             .port = std::atoi(Env(p + "PORT").c_str()),
                             .fingerprint = Env(p + "FINGERPRINT"),
                             .deviceId = Env(p + "DEVICE_ID"),
                             .name = Env(p + "NAME"),
                             .code = Env(p + "CODE"),
                             .state = Env(p + "STATE")});
  }
  r.usbmux = Env("QK_RIG_USBMUX");
  r.usbmuxSerial = Env("QK_RIG_USBMUX_SERIAL");
  return r;
}

// Calls phone n's (1-based) control endpoint: a POST of json, or a GET when
// json is empty. Gives the answer's body, or the reason it failed.
inline std::expected<std::string, std::string> Control(const Rig& rig, int n, const std::string& path,
                                                       const std::string& json = "") {
  // The arguments go through sh: quote each one.
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string cmd = quote(rig.script) + " control " + quote(rig.dir) + " " + std::to_string(n) + " " + quote(path);
  if (!json.empty()) cmd += " " + quote(json);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::unexpected("cannot run " + rig.script);
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  int status = ::pclose(p);
  if (status != 0) return std::unexpected("control " + path + " failed: " + out);
  return out;
}

}  // namespace qk::rig
