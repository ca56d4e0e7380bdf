// The power-cut test. A kill leaves the kernel's view of the files, which the
// kernel still writes out; a power cut leaves only what was flushed. This test
// records every file operation of a real transfer (a shim preloaded into the
// crash driver), and for each moment of it rebuilds what a cut there could
// leave (FsModel), opens the store on it and runs the next transfer there.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "support/child_process.h"
#include "support/engine_fixture.h"
#include "support/powercut/fs_model.h"
#include "support/powercut/oplog.h"

namespace qk::transfer {
namespace {

using namespace testing;
using powercut::FsModel;
using powercut::Op;
using powercut::OpKind;
using View = FsModel::View;

constexpr std::string_view kHistory = "settings/history.jsonl";

class PowerCutTest : public EngineTest {
 protected:
  // Runs the crash driver on run_ (copy everything, then ask to delete what
  // is safe) with the shim recording; gives its operations and how it ended.
  std::pair<std::vector<Op>, test::ChildProcess::Exit> drive() {
    const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path log = root_ / "ops.log";
    fs::remove(log);
    test::ChildProcess child((dir / "transfer_crash_driver").string(),
                             {(run_ / "settings").string(), (run_ / "dest").string(), sim_->Addr(),
                              client_->Fingerprint(), client_->Token(), sim_->deviceId, "delete"},
                             {"LD_PRELOAD=" + (dir / "transfer_oplog_shim.so").string(), "QK_OPLOG=" + log.string(),
                              "QK_OPLOG_ROOT=" + run_.string()});
    auto ended = child.Wait();
    return {powercut::ReadOpLog(log.string(), run_.string()), std::move(ended)};
  }

  // Lays the tree out in run_, replacing what was there.
  void lay(const FsModel& m) {
    fs::remove_all(run_);
    fs::create_directories(run_);
    m.Materialize(run_.string());
  }

  // The problem when the file at path (as recorded, absolute) is not on
  // stable storage with exactly these bytes; empty when it is.
  std::string notDurable(const FsModel& m, const std::string& path, int64_t size, const std::string& sha) {
    const std::string prefix = run_.string() + "/";
    if (!path.starts_with(prefix)) return path + " lies outside the destination";
    auto node = m.Find(path.substr(prefix.size()), View::kDurable);
    if (!node) return path + ": its name is not on stable storage";
    std::string bytes = m.Content(*node, View::kDurable);
    if (static_cast<int64_t>(bytes.size()) != size || Sha256Hex(bytes) != sha) {
      return path + ": " + std::to_string(bytes.size()) + " of its " + std::to_string(size) +
             " bytes are on stable storage, hash " + Sha256Hex(bytes).substr(0, 12);
    }
    return "";
  }

  // Replays ops onto m, checking that the history records a file, and the
  // driver asks the phone to delete one, only once it is on stable storage,
  // and that a file is reported safe only once its record is.
  void replay(FsModel& m, const std::vector<Op>& ops, const std::string& when) {
    for (const Op& op : ops) {
      if (op.kind == OpKind::kWrite && op.path == kHistory) {
        for (const auto& line : lines(op.data)) {
          auto e = nlohmann::json::parse(line, nullptr, false);
          if (e.is_discarded()) continue;
          if (auto p = notDurable(m, e["path"], e["size"], e["sha256"]); !p.empty()) {
            problem(when + ": recorded before it was flushed: " + p);
          }
        }
      }
      if (op.kind == OpKind::kMark && op.path.starts_with("delete ")) {
        std::istringstream in(op.path.substr(7));
        int64_t size;
        std::string sha, path;
        in >> size >> sha;
        std::getline(in >> std::ws, path);
        if (auto p = notDurable(m, path, size, sha); !p.empty()) problem(when + ": asked the phone to delete " + p);
      }
      if (op.kind == OpKind::kMark && op.path.starts_with("safe ")) {
        std::istringstream in(op.path.substr(5));
        std::string asset, rid;
        in >> asset >> rid;
        if (!recordedDurably(m, asset, rid))
          problem(when + ": reported " + asset + "/" + rid + " safe before its record was flushed");
      }
      std::string why;
      if (!m.Apply(op, why)) problem(when + ": the operation log does not fit the tree: " + why);
      if (op.kind == OpKind::kSync && op.path == kHistory) {
        // A flushed record is reported safe: the whole log must now last,
        // its name and its folder's included.
        auto durable = m.Find(std::string(kHistory), View::kDurable);
        auto current = m.Find(std::string(kHistory), View::kCurrent);
        if (!durable || m.Content(*durable, View::kDurable) != m.Content(*current, View::kCurrent)) {
          problem(when + ": the history was flushed, but " +
                  (durable ? std::string("its stable content differs") : "its name is not on stable storage"));
        }
      }
    }
  }

  // Whether the history on stable storage holds a record of asset/rid.
  bool recordedDurably(const FsModel& m, const std::string& asset, const std::string& rid) {
    auto h = m.Find(std::string(kHistory), View::kDurable);
    if (!h) return false;
    for (const auto& line : lines(m.Content(*h, View::kDurable))) {
      auto e = nlohmann::json::parse(line, nullptr, false);
      if (!e.is_discarded() && e["asset"] == asset && e["rid"] == rid) return true;
    }
    return false;
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  // The store opened on what the cut left: it opens, keeps every record that
  // was flushed before the cut, and every record names a file that is there
  // with its recorded size and hash.
  void checkStore(const std::vector<std::string>& flushed, const std::string& when) {
    auto st = store::Store::Open((run_ / "settings").string());
    if (!st) return problem(when + ": the store does not open: " + st.error().Text());
    for (const auto& line : flushed) {
      auto e = nlohmann::json::parse(line);
      if (!(*st)->Safe(e["device"].get<std::string>(), e["asset"].get<std::string>(), e["rid"].get<std::string>(),
                       e["modified"].get<std::string>())) {
        problem(when + ": a flushed record was lost: " + line);
      }
    }
    for (const auto& [asset, entries] : (*st)->SafeAssets(sim_->deviceId)) {
      for (const auto& e : entries) {
        std::error_code ec;
        if (!fs::is_regular_file(e.path, ec) || static_cast<int64_t>(fs::file_size(e.path, ec)) != e.size ||
            Sha256Hex(ReadFile(e.path)) != e.sha256) {
          problem(when + ": the history names " + e.path + ", which is not there as recorded");
        }
      }
    }
    (void)(*st)->Close();
  }

  // After the next transfer every file of the library is recorded with the
  // phone's hash and is on disk with those bytes.
  void checkComplete(const std::string& when) {
    auto st = store::Store::Open((run_ / "settings").string());
    if (!st) return problem(when + ": the store does not open after the next transfer: " + st.error().Text());
    for (const auto& [id, a] : assets_) {
      for (const auto& r : a.resources) {
        auto e = (*st)->Safe(sim_->deviceId, id, r.rid, a.modified);
        if (!e || e->sha256 != phoneSha_[id + "/" + r.rid] || Sha256Hex(ReadFile(e->path)) != e->sha256) {
          problem(when + ": after the next transfer " + id + "/" + r.rid + " is not safe as recorded");
        }
      }
    }
    (void)(*st)->Close();
  }

  void problem(const std::string& what) {
    if (problems_.size() < 30) ADD_FAILURE() << what;
    problems_.push_back(what);
  }

  fs::path run_;
  std::map<std::string, std::string> phoneSha_;  // asset/rid -> the phone's hash
  std::vector<std::string> problems_;
};

TEST_F(PowerCutTest, EveryCutLeavesWhatTheHistorySays) {
  // Three items, four files: a photo, a video, a live photo (photo + video).
  // The phone declines deletions, so every run sees the same library.
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "3", "--seed", "31", "--delete-policy", "decline"}));
  auto lib = sim_->Control("/library");
  ASSERT_TRUE(lib);
  for (auto& a : (*lib)["assets"]) {
    for (auto& r : a["resources"])
      phoneSha_[a["id"].get<std::string>() + "/" + r["rid"].get<std::string>()] = r["sha256"];
  }
  engine_.reset();
  (void)store_->Close();
  store_.reset();

  // The first transfer, from an empty settings folder into an existing,
  // flushed destination.
  run_ = root_ / "run";
  fs::create_directories(run_ / "dest");
  FsModel model = FsModel::FromDisk(run_.string());
  auto [ops, first] = drive();
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_GT(ops.size(), 20u);
  if (std::getenv("QK_POWERCUT_TRACE")) {
    // The recorded operations, numbered as the cut points are.
    const char* kinds[] = {"?",      "create", "mkdir",  "write", "truncate", "sync",
                           "rename", "link",   "unlink", "rmdir", "mark"};
    for (size_t i = 0; i < ops.size(); ++i) {
      std::printf("%3zu %-8s %s %s %lld+%zu\n", i, kinds[static_cast<int>(ops[i].kind)], ops[i].path.c_str(),
                  ops[i].path2.c_str(), static_cast<long long>(ops[i].off), ops[i].data.size());
    }
  }

  std::set<std::string> seen;
  size_t states = 0;
  for (size_t k = 0; k <= ops.size(); ++k) {
    // What a cut now keeps: the history's lines that were flushed...
    std::vector<std::string> flushed;
    if (auto h = model.Find(std::string(kHistory), View::kCurrent)) flushed = lines(model.Content(*h, View::kDurable));
    // ...and the states it may leave: the process killed (everything the
    // kernel holds is written later), or a power cut that keeps none, all, or
    // some of each file's and folder's unflushed changes.
    std::mt19937 rng(static_cast<unsigned>(k));
    using Keep = FsModel::Keep;
    // A random first part of each one's changes, the last write maybe torn.
    auto some = [&rng](int, bool dir, size_t n) {
      size_t keep = rng() % (n + 1);
      std::optional<size_t> torn;
      if (!dir && keep > 0 && rng() % 2) torn = rng() % 20000;
      return Keep{keep, torn};
    };
    auto none = [](int, bool, size_t) { return Keep{0, {}}; };
    auto all = [](int, bool, size_t n) { return Keep{n, {}}; };
    auto folders = [](int, bool dir, size_t n) { return Keep{dir ? n : 0, {}}; };
    auto data = [](int, bool dir, size_t n) { return Keep{dir ? 0 : n, {}}; };
    const std::pair<const char*, FsModel::Chooser> cuts[] = {
        {"nothing unflushed kept", none},  {"everything kept", all},    {"folders kept, data lost", folders},
        {"data kept, folders lost", data}, {"some of each kept", some}, {"some of each kept, drawn again", some},
    };
    std::vector<std::pair<std::string, FsModel>> after = {{"killed", model}};
    for (const auto& [name, choose] : cuts) after.emplace_back(name, model.Cut(choose));

    for (auto& [name, state] : after) {
      // The same state with the same flushed records needs no second look.
      std::string key = state.Fingerprint();
      for (const auto& line : flushed) key += line + "\n";
      if (!seen.insert(key).second) continue;
      ++states;
      const std::string when = "cut " + std::to_string(k) + " of " + std::to_string(ops.size()) + " (" + name + ")";
      lay(state);
      checkStore(flushed, when);
      lay(state);
      auto [next, ended] = drive();
      if (ended.code != 0) {
        problem(when + ": the next transfer failed (status " + std::to_string(ended.code) + "): " + ended.err);
      }
      replay(state, next, when + ", next transfer");
      checkComplete(when);
    }
    if (k < ops.size()) replay(model, {ops[k]}, "first transfer");
  }
  std::printf("power cut: %zu cut points, %zu distinct states checked, %zu problems\n", ops.size() + 1, states,
              problems_.size());
}

}  // namespace
}  // namespace qk::transfer
