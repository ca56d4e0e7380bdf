/*
 * Gathers multicast DNS records under a mutex and joins them into candidates. Add may be called
 * once per datagram; PTR, SRV and TXT data is kept per instance, keyed by NameKey of the instance
 * name, and A addresses per host name. State builds up across calls, and each map is held to
 * kMaxInstances entries. Candidates pairs each instance with its SRV record, an address and its
 * TXT keys.
 */
#include "discovery/internal/collector.h"

#include <set>
#include <string_view>

#include "discovery/internal/host_port.h"

namespace qk::discovery {

namespace {

// The TXT keys a candidate is made of; the rest is never read.
constexpr std::string_view kTxtKeys[] = {"v", "id", "fp", "os"};

// Sets m[key] = value unless that would take m past kMaxInstances entries.
template <class V>
void putCapped(std::map<std::string, V>& m, std::string key, V value) {
  // A known key is always updated, even when the map is full.
  if (auto it = m.find(key); it != m.end()) {
    it->second = std::move(value);
  } else if (m.size() < kMaxInstances) {
    m.emplace(std::move(key), std::move(value));
  }
}

}  // namespace

// The datagram's sender stands in for the address when no A record names the SRV target.
void Collector::Add(const std::vector<Record>& records, std::optional<Ipv4Bytes> source) {
  std::lock_guard lock(mu_);
  for (const auto& r : records) {
    switch (r.typ) {
      case kTypePTR:
        // Only a PTR from the service name to an instance of that service counts.
        if (!IsServiceName(r.name) || !IsService(r.target)) break;
        if (r.ttl > 0) {
          putCapped(instances_, NameKey(r.target), r.target);
        } else {
          // A goodbye: the instance and what it announced make room.
          const std::string key = NameKey(r.target);
          instances_.erase(key);
          srv_.erase(key);
          txt_.erase(key);
          // Addresses stay, since they are keyed by host name, not by instance.
          from_.erase(key);
        }
        break;
      case kTypeTXT: {
        if (!IsService(r.name)) break;
        // Only the four known TXT keys are stored.
        TxtMap kept;
        for (std::string_view k : kTxtKeys) {
          if (auto it = r.txt.find(std::string(k)); it != r.txt.end()) kept.emplace(*it);
        }
        putCapped(txt_, NameKey(r.name), std::move(kept));
        break;
      }
      case kTypeSRV: {
        if (!IsService(r.name)) break;
        const std::string key = NameKey(r.name);
        putCapped(srv_, key, r);
        // The sender is remembered only for an SRV record the cap let in.
        if (source && srv_.contains(key)) from_[key] = *source;
        break;
      }
      default:
        break;
    }
  }
  // Addresses last, so that the SRV records of the same datagram (which
  // usually carries both) name their hosts first.
  std::set<std::string> hosts;
  // Targets of SRV records from earlier datagrams count too.
  for (const auto& [key, srv] : srv_) hosts.insert(NameKey(srv.target));
  for (const auto& r : records) {
    // Only A records with four address bytes are used.
    if (r.typ != kTypeA || r.ip.size() != 4) continue;
    std::string key = NameKey(r.name);
    if (!hosts.contains(key)) continue;
    putCapped(addrs_, std::move(key), Ipv4Bytes{r.ip[0], r.ip[1], r.ip[2], r.ip[3]});
  }
}

std::vector<Candidate> Collector::Candidates() const {
  std::lock_guard lock(mu_);
  std::vector<Candidate> out;
  for (const auto& [key, labels] : instances_) {
    auto srv = srv_.find(key);
    // An instance without an SRV record or with port 0 cannot be reached.
    if (srv == srv_.end() || srv->second.port == 0) continue;
    std::optional<Ipv4Bytes> addr;
    // A matching A record wins over the sender address.
    if (auto a = addrs_.find(NameKey(srv->second.target)); a != addrs_.end()) {
      addr = a->second;
    } else if (auto f = from_.find(key); f != from_.end()) {
      addr = f->second;
    }
    if (!addr) continue;
    // A static empty map keeps the reference valid when no TXT record came.
    static const TxtMap kNone;
    auto t = txt_.find(key);
    const TxtMap& txt = t == txt_.end() ? kNone : t->second;
    auto value = [&](const char* k) {
      auto it = txt.find(k);
      return it == txt.end() ? std::string() : it->second;
    };
    std::string v = value("v");
    // A missing "v" or "1" is accepted; any other version skips the instance.
    if (!v.empty() && v != "1") continue;
    // The first element of the stored PTR target becomes the name, and the address is written as
    // IPv4 text.
    out.push_back(Candidate{.name = labels[0],
                            .host = Ipv4Text(*addr),
                            .port = srv->second.port,
                            .deviceId = value("id"),
                            .fpPrefix = value("fp"),
                            .os = value("os"),
                            .via = Via::kMdns,
                            .transport = Transport::kWifi});
  }
  return out;
}

}  // namespace qk::discovery
