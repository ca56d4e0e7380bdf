// The session's own work, against the phone simulator on loopback.
//
// list: ListAssets (Session::Library) of a large library whose history holds
// part of it as safe and some assets gone from the phone. The laptop's own
// time (reading the answers, joining them with the history, building the
// rows) is the whole call less the phone's time, which is the time the same
// pages take to arrive as raw bytes; beside it the time that nlohmann's
// parser alone takes over the same pages.
//
// progress: the "transfer" events of a fast job. One big file fetched at
// loopback speed: how many events went out while it ran and the shortest gap
// between two of them (limit 150 ms). A job of many assets that are all safe
// already (no transfer at all, as fast as the job can go): every asset's
// marks are handed over exactly once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/sha256.h"
#include "net/http_client.h"
#include "session/session.h"
#include "store/codec.h"
#include "store/store.h"
#include "support/phone_sim.h"

namespace fs = std::filesystem;
using namespace qk;
using Json = nlohmann::json;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

constexpr const char* kCode = "7K3MXQ9P";

int usage() {
  fmt::print(stderr, "usage: session_bench [--items N] [--rounds R] [--big-mib M]\n");
  return 2;
}

std::string escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A session over a fresh settings folder, paired with and opening sim.
struct Road {
  fs::path root;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<session::Session> session;
  std::string id;
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, session::Progress>> events;

  // history and gone are written into the settings folder before it opens.
  bool Start(test::Sim& sim, const std::string& history, const std::string& gone, session::Options opts = {}) {
    std::string tmpl = (fs::temp_directory_path() / "qk-session-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return false;
    root = tmpl;
    fs::create_directories(root / "settings");
    fs::create_directories(root / "dest");
    std::ofstream(root / "settings" / "history.jsonl") << history;
    std::ofstream(root / "settings" / "gone.jsonl") << gone;
    auto st = store::Store::Open((root / "settings").string(), {}, (root / "key").string());
    if (!st) return Fail("store", st.error());
    store = std::move(*st);
    session = session::Session::New(
        *store, "bench",
        [this](std::string_view name, const session::Event& ev) {
          if (name != "transfer") return;
          std::lock_guard lock(mu);
          events.emplace_back(Clock::now(), std::get<session::Progress>(ev));
        },
        std::move(opts));
    auto added = session->AddAddress(Background(), sim.Addr());
    if (!added) return Fail("AddAddress", added.error());
    auto paired = session->Pair(Background(), added->key, kCode);
    if (!paired) return Fail("Pair", paired.error());
    id = paired->id;
    if (auto r = session->SetDestination(id, (root / "dest").string()); !r) return Fail("SetDestination", r.error());
    if (auto r = session->Open(Background(), id); !r) return Fail("Open", r.error());
    return true;
  }
  ~Road() {
    session.reset();
    if (store) (void)store->Close();
    if (!root.empty()) fs::remove_all(root);
  }

  // Waits for the event that ends the job; false after limit.
  bool WaitEnd(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mu);
        if (!events.empty() && events.back().second.state != session::JobState::kRunning) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static bool Fail(const char* what, const Error& err) {
    fmt::print(stderr, "session_bench: {}: {}\n", what, err.Text());
    return false;
  }
};

// The listing's pages as the phone sends them, fetched without reading them:
// the bodies and the time they took to arrive.
struct RawPages {
  std::vector<std::string> bodies;
  Ms took{};
};

Result<RawPages> fetchRaw(const test::Sim& sim, const std::string& token) {
  net::ClientOptions o;
  o.verify = [want = sim.fingerprint](std::span<const uint8_t> der) -> Result<void> {
    if (Hex(Sha256Of(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()))) != want) {
      return Fail(NewError("not the simulator's certificate"));
    }
    return {};
  };
  net::Client c(o);
  RawPages out;
  std::string after;
  for (;;) {
    net::Request req;
    req.url =
        fmt::format("https://{}/v1/assets?limit=500{}", sim.Addr(), after.empty() ? "" : "&after=" + escape(after));
    req.headers = {{"Authorization", "Bearer " + token}};
    const auto t0 = Clock::now();
    auto resp = QK_TRY(c.Do(Background(), req));
    auto body = QK_TRY(resp.ReadUpTo(Background(), 64 << 20));
    out.took += Clock::now() - t0;
    // The cursor, outside the timed part.
    auto next = Json::parse(body).value("next", Json(nullptr));
    out.bodies.push_back(std::move(body));
    if (!next.is_string()) break;
    after = next.get<std::string>();
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The phone's assets as it lists them, read by a session of its own (the
// history of the measured one has to be in place before its store opens).
Result<Json> phoneAssets(test::Sim& sim) {
  Road probe;
  if (!probe.Start(sim, "", "")) return Fail(NewError("no session"));
  auto raw = QK_TRY(fetchRaw(sim, probe.store->Device(probe.id)->token));
  Json all = Json::array();
  for (const auto& b : raw.bodies) {
    Json page = Json::parse(b);
    for (auto& a : page["assets"]) all.push_back(std::move(a));
  }
  return all;
}

// The history lines that make these assets safe.
std::string safeLines(const std::string& device, const Json& assets, size_t step, size_t* entries = nullptr) {
  std::string out;
  const Time at = Now();
  for (size_t i = 0; i < assets.size(); i += step) {
    const auto& a = assets[i];
    for (const auto& r : a["resources"]) {
      store::Entry e{.device = device,
                     .asset = a["id"],
                     .rid = r["rid"],
                     .modified = a["modified"],
                     .name = r["name"],
                     .path = "/photos/" + r["name"].get<std::string>(),
                     .size = r["size"].is_number() ? r["size"].get<int64_t>() : 0,
                     .sha256 = std::string(64, 'a'),
                     .safeAt = at,
                     .created = a["created"]};
      out += store::codec::EncodeEntryLine(e);
      if (entries) ++*entries;
    }
  }
  return out;
}

int listBench(int items, int rounds) {
  auto sim = test::Sim::Start({"--plain", std::to_string(items), "--code", kCode});
  if (!sim) return Road::Fail("simulator", sim.error()), 1;
  auto lib = phoneAssets(**sim);
  if (!lib) return Road::Fail("listing", lib.error()), 1;
  const Json& assets = *lib;

  // Every other asset safe in the history; 1,000 more assets safe and gone
  // from the phone long ago, so the listing shows them after the phone's.
  const Time at = Now();
  size_t entries = 0;
  std::string history = safeLines((*sim)->deviceId, assets, 2, &entries), gone;
  const size_t safe = (assets.size() + 1) / 2;
  const int goneCount = 1000;
  for (int i = 0; i < goneCount; ++i) {
    const std::string aid = fmt::format("OLD{:05}", i);
    store::Entry e{.device = (*sim)->deviceId,
                   .asset = aid,
                   .rid = "photo",
                   .modified = "2021-01-01T00:00:00Z",
                   .name = fmt::format("OLD_{:05}.JPG", i),
                   .path = fmt::format("/photos/OLD_{:05}.JPG", i),
                   .size = 4096,
                   .sha256 = std::string(64, 'a'),
                   .safeAt = at,
                   .created = fmt::format("2021-01-01T00:{:02}:{:02}Z", i / 60 % 60, i % 60)};
    history += store::codec::EncodeEntryLine(e);
    gone +=
        store::codec::EncodeGoneLine(store::Gone{.device = (*sim)->deviceId, .asset = aid, .at = at, .by = "phone"});
  }

  // The thumbnail worker is kept out: its fetches would run beside the
  // listing and blur both figures. Offering to its queue still happens.
  session::Options opts;
  opts.thumbQueue = 0;
  Road road;
  if (!road.Start(**sim, history, gone, opts)) return 1;
  const std::string token = road.store->Device(road.id)->token;

  std::vector<double> total, phoneTime, own, parse;
  size_t rows = 0, pages = 0, bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto raw = fetchRaw(**sim, token);
    if (!raw) return Road::Fail("pages", raw.error()), 1;
    pages = raw->bodies.size();
    bytes = 0;
    const auto p0 = Clock::now();
    for (const auto& b : raw->bodies) {
      bytes += b.size();
      auto j = Json::parse(b);
      if (j.is_discarded()) return 1;
    }
    parse.push_back(Ms(Clock::now() - p0).count());

    const auto t0 = Clock::now();
    auto listed = road.session->Library(Background(), road.id);
    const double t = Ms(Clock::now() - t0).count();
    if (!listed) return Road::Fail("Library", listed.error()), 1;
    rows = listed->size();
    total.push_back(t);
    phoneTime.push_back(raw->took.count());
    own.push_back(t - raw->took.count());
  }
  const double ownMs = median(own), parseMs = median(parse);
  fmt::print(
      "session list: {} assets ({} safe, {} history entries, {} gone), {} pages, {:.1f} MiB of JSON, {} rows; "
      "median of {}\n",
      assets.size(), safe, entries + goneCount, goneCount, pages, bytes / 1048576.0, rows, rounds);
  fmt::print("  ListAssets       {:8.1f} ms\n", median(total));
  fmt::print("  phone's time     {:8.1f} ms   (the same pages as raw bytes)\n", median(phoneTime));
  fmt::print("  laptop's own     {:8.1f} ms   (reading, joining with the history, building rows)\n", ownMs);
  fmt::print("  bare JSON parse  {:8.1f} ms   (nlohmann::json::parse of the same pages)\n", parseMs);
  fmt::print("  own / bare parse {:8.2f}      (goal at most 1.50)\n", parseMs > 0 ? ownMs / parseMs : 0);
  return 0;
}

int progressBench(int marks, int bigMiB) {
  // One big file at loopback speed: the throttled events while it moves.
  {
    auto sim = test::Sim::Start({"--sample", "0", "--size", fmt::format("{}M", bigMiB), "--code", kCode});
    if (!sim) return Road::Fail("simulator", sim.error()), 1;
    Road road;
    if (!road.Start(**sim, "", "")) return 1;
    auto listed = road.session->Library(Background(), road.id);
    if (!listed || listed->empty()) return 1;
    const auto t0 = Clock::now();
    if (auto r = road.session->Start(road.id, {listed->front().id}); !r) return Road::Fail("Start", r.error()), 1;
    if (!road.WaitEnd(std::chrono::minutes(10))) return 1;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::lock_guard lock(road.mu);
    // The events of the asset itself: after its start, before its end.
    std::vector<Clock::time_point> during;
    for (const auto& [at, p] : road.events) {
      if (p.state == session::JobState::kRunning && p.marks.empty()) during.push_back(at);
    }
    double gap = 1e9;
    for (size_t i = 1; i < during.size(); ++i) gap = std::min(gap, Ms(during[i] - during[i - 1]).count());
    fmt::print("session progress: one {} MiB file in {:.2f} s ({:.0f} MiB/s): {} events in all, {} while it moved\n",
               bigMiB, secs, bigMiB / secs, road.events.size(), during.size());
    fmt::print("  shortest gap between those   {:8.1f} ms   (limit: at least 150 ms)\n", during.size() > 1 ? gap : 0.0);
    fmt::print("  events per second while moving {:6.2f}   (limit: at most 6.67)\n",
               during.size() / std::max(secs, 1e-9));
  }

  // Many assets, all safe already: the marks of every asset exactly once.
  {
    auto sim = test::Sim::Start({"--plain", std::to_string(marks), "--code", kCode});
    if (!sim) return Road::Fail("simulator", sim.error()), 1;
    auto lib = phoneAssets(**sim);
    if (!lib) return Road::Fail("listing", lib.error()), 1;
    const std::string history = safeLines((*sim)->deviceId, *lib, 1);
    std::vector<std::string> ids;
    for (const auto& a : *lib) ids.push_back(a["id"]);
    session::Options opts;
    opts.thumbQueue = 0;
    Road road;
    if (!road.Start(**sim, history, "", opts)) return 1;
    if (auto l = road.session->Library(Background(), road.id); !l) return Road::Fail("Library", l.error()), 1;
    const auto t0 = Clock::now();
    if (auto r = road.session->Start(road.id, ids); !r) return Road::Fail("Start", r.error()), 1;
    if (!road.WaitEnd(std::chrono::minutes(10))) return 1;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<session::Progress> snaps;
    {
      std::lock_guard lock(road.mu);
      for (auto& [at, p] : road.events) snaps.push_back(p);
    }
    std::map<std::string, std::map<session::Mark, int>> seen;
    for (const auto& p : snaps) {
      for (const auto& [id, m] : p.marks) ++seen[id][m];
    }
    size_t once = 0;
    for (const auto& id : ids) {
      const auto& m = seen[id];
      once += m.size() == 2 && m.count(session::Mark::kSending) == 1 && m.at(session::Mark::kSending) == 1 &&
              m.count(session::Mark::kVerified) == 1 && m.at(session::Mark::kVerified) == 1;
    }
    fmt::print("session progress: a job of {} safe assets in {:.2f} s, {} events\n", ids.size(), secs, snaps.size());
    fmt::print("  assets marked sending once and verified once: {} of {}   (limit: every one)\n", once, ids.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int items = 50000, rounds = 3, bigMiB = 512;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "list" || a == "progress") {
      only = a;
    } else if (i + 1 < argc && a == "--items") {
      items = std::atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--rounds") {
      rounds = std::atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--big-mib") {
      bigMiB = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (!std::getenv("QK_SOURCE_DIR")) ::setenv("QK_SOURCE_DIR", QK_SOURCE_DIR_DEFAULT, 1);
  int status = 0;
  if (only.empty() || only == "list") status |= listBench(items, rounds);
  if (only.empty() || only == "progress") status |= progressBench(items, bigMiB);
  return status;
}
