#include "discovery/internal/collector.h"

#include "discovery/internal/host_port.h"

namespace qk::discovery {

void Collector::Add(const std::vector<Record>& records, std::optional<Ipv4Bytes> source) {
  std::lock_guard lock(mu_);
  for (const auto& r : records) {
    switch (r.typ) {
      case kTypeA:
        if (r.ip.size() == 4) addrs_[NameKey(r.name)] = {r.ip[0], r.ip[1], r.ip[2], r.ip[3]};
        break;
      case kTypePTR:
        if (!IsServiceName(r.name) || !IsService(r.target)) break;
        if (r.ttl > 0) {
          instances_[NameKey(r.target)] = r.target;
        } else {
          instances_.erase(NameKey(r.target));  // a goodbye
        }
        break;
      case kTypeTXT:
        if (IsService(r.name)) txt_[NameKey(r.name)] = r.txt;
        break;
      case kTypeSRV:
        if (!IsService(r.name)) break;
        srv_[NameKey(r.name)] = r;
        if (source) from_[NameKey(r.name)] = *source;
        break;
      default:
        break;
    }
  }
}

std::vector<Candidate> Collector::Candidates() const {
  std::lock_guard lock(mu_);
  std::vector<Candidate> out;
  for (const auto& [key, labels] : instances_) {
    auto srv = srv_.find(key);
    if (srv == srv_.end() || srv->second.port == 0) continue;
    std::optional<Ipv4Bytes> addr;
    if (auto a = addrs_.find(NameKey(srv->second.target)); a != addrs_.end()) {
      addr = a->second;
    } else if (auto f = from_.find(key); f != from_.end()) {
      addr = f->second;
    }
    if (!addr) continue;
    static const TxtMap kNone;
    auto t = txt_.find(key);
    const TxtMap& txt = t == txt_.end() ? kNone : t->second;
    auto value = [&](const char* k) {
      auto it = txt.find(k);
      return it == txt.end() ? std::string() : it->second;
    };
    std::string v = value("v");
    if (!v.empty() && v != "1") continue;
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
