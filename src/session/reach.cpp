// Reaching a phone: the search, a typed address, pairing and opening.
#include <charconv>

#include "base/rfc3339.h"
#include "discovery/address.h"
#include "discovery/dial.h"
#include "discovery/gateway.h"
#include "pairing/code.h"
#include "phone/pair.h"
#include "protocol/error.h"
#include "session/session.h"
#include "usbmux/usbmux.h"

namespace qk::session {
namespace {

std::string keyOf(const discovery::Candidate& c) { return c.deviceId.empty() ? c.Addr() : c.deviceId; }

// "host:port", the host in brackets when it holds a colon.
std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The host and port of an address that joinHostPort made.
std::pair<std::string, int> splitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {std::string(addr), 0};
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  std::string_view digits = addr.substr(colon + 1);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return {std::string(host), port};
}

}  // namespace

std::vector<Phone> Session::Discover(const Context& ctx) {
  std::vector<discovery::Candidate> list = Find(ctx);
  std::lock_guard lock(mu_);
  std::erase_if(found_, [](const auto& entry) { return entry.second.via != discovery::Via::kManual; });
  for (auto& c : list) found_.insert_or_assign(keyOf(c), std::move(c));
  return phonesLocked();
}

discovery::Transport Session::transportOf(std::string_view host) {
  if (usbmux::SerialOf(host).second) return discovery::Transport::kCable;
  if (auto ifaces = discovery::Interfaces()) {
    for (const auto& target : discovery::GatewayTargets(*ifaces)) {
      if (target.host == host) return target.transport;
    }
  }
  return discovery::Transport::kWifi;
}

Result<Phone> Session::AddAddress(const Context& ctx, std::string_view text) {
  auto parsed = discovery::ParseAddress(text);
  if (!parsed) return Fail(Err(Code::kAddress, parsed.error()));
  discovery::Candidate c;
  c.host = parsed->host;
  c.port = parsed->port;
  c.via = discovery::Via::kManual;
  c.transport = transportOf(c.host);
  discovery::ProbeResult probed = Probe(ctx, c);
  if (probed.err) {
    const bool other = probed.err->Text().find("another version") != std::string::npos;
    return Fail(Err(other ? Code::kOtherVersion : Code::kUnreachable, probed.err));
  }
  std::lock_guard lock(mu_);
  // An earlier entry for this address that had no device identifier.
  if (auto f = found_.find(probed.candidate.Addr()); f != found_.end()) found_.erase(f);
  const std::string key = keyOf(probed.candidate);
  found_.insert_or_assign(key, probed.candidate);
  return phoneLocked(key, false);
}

Result<Phone> Session::Pair(const Context& ctx, std::string_view key, std::string_view code) {
  if (auto normal = pairing::NormalizeCode(code); !normal) return Fail(Err(Code::kCodeTyping, normal.error()));
  std::optional<discovery::Candidate> candidate;
  {
    std::lock_guard lock(mu_);
    if (auto f = found_.find(key); f != found_.end()) candidate = f->second;
  }
  if (!candidate) {
    auto stored = store_.Device(key);
    if (!stored) return Fail(Err(Code::kUnknownPhone));
    // No fingerprint prefix is checked: none was announced.
    candidate = discovery::Candidate{};
    candidate->name = stored->name;
    candidate->host = stored->host;
    candidate->port = stored->port;
    candidate->deviceId = stored->id;
    candidate->transport = discovery::Transport::kWifi;
  }
  const std::string laptopId = store_.LaptopID();
  auto paired = phone::Pair(ctx, candidate->Addr(), code, laptopId, laptopName_, candidate->fpPrefix, discovery::Dial,
                            opts_.client);
  if (!paired) {
    const qk::Error& err = paired.error();
    if (protocol::HasCode(err, "bad_code")) return Fail(Err(Code::kBadCode, err));
    if (protocol::HasCode(err, "locked")) return Fail(Err(Code::kLocked, err));
    if (Is(err, phone::ErrWrongCertificate) || Is(err, phone::ErrNotProven)) {
      return Fail(Err(Code::kWrongCertificate, err));
    }
    return Fail(Err(Code::kUnreachable, err));
  }
  store::Device d;
  d.id = paired->info.deviceId;
  d.name = paired->info.name;
  d.os = paired->info.os;
  d.model = paired->info.model;
  d.fingerprint = paired->fingerprint;
  d.token = paired->token;
  d.host = candidate->host;
  d.port = candidate->port;
  d.pairedAt = Now();
  // A new pairing keeps where the phone's items go and its automatic
  // deletion, as they stand when it is stored; not its keep window.
  if (auto put = store_.PutPaired(d); !put) return Fail(Err(Code::kDisk, put.error()));

  std::lock_guard lock(mu_);
  if (auto f = found_.find(key); f != found_.end()) found_.erase(f);
  candidate->deviceId = d.id;
  candidate->name = d.name;
  candidate->os = d.os;
  found_.insert_or_assign(d.id, *candidate);
  // The next Open must use the new fingerprint and token.
  if (auto c = clients_.find(d.id); c != clients_.end()) {
    c->second->Close();
    clients_.erase(c);
  }
  return phoneLocked(d.id, true);
}

Result<Opened> Session::Open(const Context& ctx, std::string_view id) {
  // A pairing made while the phone answered makes the client just made
  // useless (it carries the old token): start again with the new one. Each
  // round needs a pairing completed by the user meanwhile.
  for (int round = 1;; ++round) {
    auto opened = openOnce(ctx, id);
    if (opened || !Is(opened.error(), store::ErrPairedAgain) || round == 3) return opened;
  }
}

Result<Opened> Session::openOnce(const Context& ctx, std::string_view id) {
  auto stored = store_.Device(id);
  if (!stored) return Fail(Err(Code::kUnknownPhone));
  const store::Pairing pairing = store::PairingOf(*stored);
  std::vector<std::string> addrs;
  {
    std::lock_guard lock(mu_);
    if (auto f = found_.find(id); f != found_.end()) addrs.push_back(f->second.Addr());
  }
  const std::string storedAddr = joinHostPort(stored->host, stored->port);
  if (addrs.empty() || addrs.front() != storedAddr) addrs.push_back(storedAddr);

  std::optional<qk::Error> last;
  for (const std::string& addr : addrs) {
    auto c = std::make_shared<const phone::Client>(
        phone::New(addr, stored->fingerprint, stored->token, discovery::Dial, opts_.client));
    auto [limited, cancel] = WithTimeout(ctx, opts_.openLimit);
    auto info = c->Info(limited);
    cancel();
    if (!info) {
      c->Close();
      if (Is(info.error(), phone::ErrWrongCertificate)) return Fail(Err(Code::kWrongCertificate, info.error()));
      last = info.error();
      continue;
    }
    if (!info->paired) {
      c->Close();
      return Fail(Err(Code::kNotPaired));
    }
    auto [host, port] = splitHostPort(addr);
    if (host != stored->host || port != stored->port || info->name != stored->name) {
      // Only where the phone was reached and its name, and only on the
      // pairing this answer speaks for: a setting changed, a pairing made or
      // the phone forgotten while it answered all stand.
      (void)store_.ChangeDevice(id, {.host = host, .port = port, .name = info->name, .pairing = pairing});
    }
    std::lock_guard lock(mu_);
    // Forget and Pair change the store, then clear the open client: a client
    // installed after this check is cleared by them.
    auto now = store_.Device(id);
    if (!now || store::PairingOf(*now) != pairing) {
      c->Close();
      if (!now) return Fail(Err(Code::kUnknownPhone));
      return Fail(Err(Code::kUnreachable, store::ErrPairedAgain));
    }
    if (auto old = clients_.find(id); old != clients_.end() && old->second != c) old->second->Close();
    clients_.insert_or_assign(std::string(id), c);
    access_.insert_or_assign(std::string(id), info->access);
    auto phone = phoneLocked(id, true);
    if (!phone) return Fail(phone.error());
    return Opened{std::move(*phone), info->deleteMode};
  }
  return Fail(Err(Code::kUnreachable, last));
}

Result<std::pair<Session::ClientPtr, store::Device>> Session::client(std::string_view id) {
  auto stored = store_.Device(id);
  if (!stored) return Fail(Err(Code::kUnknownPhone));
  ClientPtr c;
  {
    std::lock_guard lock(mu_);
    if (auto f = clients_.find(id); f != clients_.end()) c = f->second;
  }
  if (!c) return Fail(Err(Code::kUnreachable, "open the phone first"));
  return std::make_pair(std::move(c), std::move(*stored));
}

}  // namespace qk::session
