/*
 * Talks to the device multiplexer through a connection opened by a replaceable dialler. Each call
 * dials, sends one plist request under a fixed tag through Exchange, and reads one answer. List
 * sends ListDevices and keeps the USB entries that have an integer id and a non-empty serial.
 * Connect lists first and picks the matching serial ignoring case. It then dials a second
 * connection, sends Connect with the byte-swapped port, and on result 0 hands that connection back
 * as the device stream. The dialler sits behind a mutex as a shared pointer, so SetDial can swap
 * it while calls that already copied one keep using theirs.
 */
#include "usbmux/usbmux.h"

#include <memory>
#include <mutex>

#include "base/utf8.h"
#include "usbmux/internal/plist.h"
#include "usbmux/internal/requests.h"

namespace qk::usbmux {
namespace {

// Exchange compares the answer's tag with the one sent; the tests expect "answer to tag N,
// expected M" when the peer uses another.
constexpr uint32_t kListTag = 1;
constexpr uint32_t kConnectTag = 2;
constexpr std::string_view kSuffix = ".usbmux";

// What every request says about us.
plist::Dict newRequest(std::string_view type) {
  return {{"ClientVersionString", "quaylark"},
          {"MessageType", std::string(type)},
          {"ProgName", "quaylark"},
          {"kLibUSBMuxVersion", 3}};
}

// A static empty dict lets dictOrEmpty return a reference for missing or non-dict values, so
// ListVia treats such entries as having no keys.
const plist::Dict kEmpty;

const plist::Dict& dictOrEmpty(const plist::Value* v) {
  const plist::Dict* d = v ? v->Get<plist::Dict>() : nullptr;
  return d ? *d : kEmpty;
}

const plist::Value* find(const plist::Dict& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// The replaceable dialler. Readers take a copy under the lock, so a call
// keeps the dialler it started with.
std::mutex dialMu;
std::shared_ptr<const DialFunc> currentDial;

// Returns a copy, not a reference, so a SetDial during the call does not change the dialler in
// use. With none set, it builds DefaultDial with the standard options.
DialFunc dialInUse() {
  std::lock_guard lock(dialMu);
  if (currentDial) return *currentDial;
  return [](const Context& ctx) { return DefaultDial(ctx); };
}

}  // namespace

std::string ResultError::Text() const {
  switch (number) {
    case 2:
      return "usbmux: the iPhone went away";
    case 3:
      return "usbmux: nothing listens on that port on the iPhone (is Quaylark open?)";
    default:
      return fmt::format("usbmux: refused with result {}", number);
  }
}

Error ResultError::ToError() const { return WithPayload(Text(), *this); }

Result<net::Fd> DefaultDial(const Context& ctx, const DialOptions& opts) {
  std::vector<std::string> causes;
  if (!opts.socketPath.empty()) {
    auto fd = net::DialUnix(ctx, opts.socketPath, opts.connectTimeout);
    if (fd) return fd;
    // When the context has ended, its error is returned at once and the TCP attempt is skipped, so
    // a cancelled caller is not told the service is missing.
    if (ctx.Done()) return fd;
    causes.push_back(fd.error().Text());
  }
  if (!opts.tcpAddress.empty()) {
    net::DialOptions tcp;
    tcp.connectTimeout = opts.connectTimeout;
    auto fd = net::DialTCPAddr(ctx, opts.tcpAddress, tcp);
    if (fd) return fd;
    if (ctx.Done()) return fd;
    causes.push_back(fd.error().Text());
  }
  if (causes.empty()) causes.push_back("no address to try");
  return Fail(Errorf("{}: {}", Wrap(ErrNoService), fmt::join(causes, "; ")));
}

DialFunc SetDial(DialFunc dial) {
  std::lock_guard lock(dialMu);
  // An empty previous function means the default was in use; passing it back to SetDial stores
  // nullptr again, which is how UseDial restores the default.
  DialFunc previous = currentDial ? *currentDial : DialFunc{};
  currentDial = dial ? std::make_shared<const DialFunc>(std::move(dial)) : nullptr;
  return previous;
}

int64_t SwappedPort(int64_t port) {
  auto p = static_cast<uint16_t>(port);
  // Keeps only the low 16 bits, then swaps the two bytes: 41820 (0xA35C) becomes 0x5CA3 = 23715,
  // and -1 becomes 0xFFFF.
  return static_cast<int64_t>(static_cast<uint16_t>((p >> 8) | (p << 8)));
}

Result<std::vector<Device>> ListVia(const Context& ctx, const DialFunc& dial, const ExchangeOptions& opts) {
  net::Fd conn = QK_TRY(dial(ctx));
  plist::Dict answer = QK_TRY(Exchange(ctx, conn.Get(), kListTag, newRequest("ListDevices"), opts));
  const plist::Value* listed = find(answer, "DeviceList");
  const plist::Array* entries = listed ? listed->Get<plist::Array>() : nullptr;
  if (!entries) return Fail(NewError("usbmux: no DeviceList in the answer"));

  std::vector<Device> devices;
  for (const plist::Value& entry : *entries) {
    const plist::Dict& e = dictOrEmpty(&entry);
    const plist::Dict& props = dictOrEmpty(find(e, "Properties"));
    const plist::Value* id = find(e, "DeviceID");
    const plist::Value* serial = find(props, "SerialNumber");
    const plist::Value* type = find(props, "ConnectionType");
    const int64_t* idNumber = id ? id->Get<int64_t>() : nullptr;
    const std::string* serialText = serial ? serial->Get<std::string>() : nullptr;
    const std::string* typeText = type ? type->Get<std::string>() : nullptr;
    // Network entries, entries missing any field, and entries whose ConnectionType is not exactly
    // "USB" are dropped silently, never reported as errors.
    if (!idNumber || !serialText || serialText->empty() || !typeText || *typeText != "USB") continue;
    devices.push_back({*idNumber, *serialText});
  }
  return devices;
}

Result<net::Fd> ConnectDevice(const Context& ctx, const DialFunc& dial, int64_t id, int64_t port,
                              const ExchangeOptions& opts) {
  net::Fd conn = QK_TRY(dial(ctx));
  plist::Dict request = newRequest("Connect");
  request["DeviceID"] = id;
  request["PortNumber"] = SwappedPort(port);
  plist::Dict answer = QK_TRY(Exchange(ctx, conn.Get(), kConnectTag, request, opts));
  const plist::Value* type = find(answer, "MessageType");
  const plist::Value* number = find(answer, "Number");
  const std::string* typeText = type ? type->Get<std::string>() : nullptr;
  const int64_t* code = number ? number->Get<int64_t>() : nullptr;
  if (!typeText || *typeText != "Result" || !code) {
    return Fail(NewError("usbmux: Connect answered without a Result"));
  }
  // On success, the same connection the request went over is returned; from here on it carries the
  // device port's bytes.
  if (*code != 0) return Fail(ResultError{*code}.ToError());
  return conn;
}

Result<std::vector<Device>> List(const Context& ctx) { return ListVia(ctx, dialInUse()); }

Result<net::Fd> Connect(const Context& ctx, std::string_view serial, int64_t port) {
  DialFunc dial = dialInUse();
  std::vector<Device> devices = QK_TRY(ListVia(ctx, dial));
  const Device* match = nullptr;
  for (const Device& d : devices) {
    // There is no early break, so with duplicate serials the last match in list order is used.
    if (EqualFoldSimple(d.serial, serial)) match = &d;  // the last one wins
  }
  if (!match) return Fail(ErrNotAttached);
  return ConnectDevice(ctx, dial, match->id, port);
}

std::pair<std::string, bool> SerialOf(std::string_view host) {
  std::string lower = ToLowerSimple(host);
  // The strict size check stops the bare suffix ".usbmux" from counting as a host with an empty
  // serial.
  if (lower.size() > kSuffix.size() && lower.ends_with(kSuffix)) {
    lower.resize(lower.size() - kSuffix.size());
    return {std::move(lower), true};
  }
  return {std::move(lower), false};
}

}  // namespace qk::usbmux
