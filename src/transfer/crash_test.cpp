#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "support/child_process.h"
#include "support/engine_fixture.h"

namespace qk::transfer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class CrashTest : public EngineTest {
 protected:
  // Runs the driver and kills it (SIGKILL) once it has printed the nth report
  // of phase, or when delay has passed; gives how it ended. Every file it
  // reported safe must be in the history it left.
  test::ChildProcess::Exit drive(const std::string& phase, int nth, std::chrono::milliseconds delay = 0ms) {
    const std::string driver = (fs::read_symlink("/proc/self/exe").parent_path() / "transfer_crash_driver").string();
    test::ChildProcess child(driver, {(root_ / "settings").string(), dest_.string(), sim_->Addr(),
                                      client_->Fingerprint(), client_->Token(), sim_->deviceId});
    const auto killAt = std::chrono::steady_clock::now() + delay;
    int seen = 0;
    std::vector<std::string> reportedSafe;  // "asset/rid"
    auto note = [&reportedSafe](const std::string& line) {
      std::istringstream words(line);
      std::string word, asset, rid;
      if (words >> word >> asset >> rid && word == "safe") reportedSafe.push_back(asset + "/" + rid);
    };
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(killAt - std::chrono::steady_clock::now());
      std::string line = delay > 0ms ? child.Line(std::max(left, 1ms)) : child.Line();
      // The driver prints no empty line: its output ended, or the moment to
      // kill it came (a driver already gone is not hurt by the kill).
      if (line.empty()) {
        if (delay > 0ms) child.Signal(SIGKILL);
        break;
      }
      note(line);
      if (!phase.empty() && line.starts_with(phase + " ") && ++seen == nth) {
        child.Signal(SIGKILL);
        break;
      }
    }
    // What it printed before it ended, and was not read yet, counts too.
    auto ended = child.Wait();
    std::istringstream rest(ended.out);
    for (std::string line; std::getline(rest, line);) note(line);
    std::set<std::string> recorded;
    std::ifstream history(root_ / "settings" / "history.jsonl");
    for (std::string entry; std::getline(history, entry);) {
      auto e = nlohmann::json::parse(entry, nullptr, false);
      if (!e.is_discarded()) recorded.insert(e["asset"].get<std::string>() + "/" + e["rid"].get<std::string>());
    }
    for (const auto& key : reportedSafe) EXPECT_TRUE(recorded.contains(key)) << key << " was reported safe";
    return ended;
  }
};

TEST_F(CrashTest, EveryInterruptionEndsSound) {
  const std::string big = std::to_string(2 << 20);
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "30", "--seed", "21", "--size", big, "--size", big, "--size", big}));
  // Slow enough that a file arrives over many reads and the library outlasts
  // every interruption below.
  fault({{"rate", {{"bytesPerSecond", 1 << 20}}}});
  engine_.reset();
  (void)store_->Close();
  store_.reset();

  // Kill after the n-th report of each phase, then at pseudo-random moments.
  const std::pair<const char*, int> points[] = {
      {"receiving", 1}, {"receiving", 3}, {"verifying", 1}, {"safe", 1},      {"receiving", 20},
      {"verifying", 2}, {"safe", 2},      {"receiving", 2}, {"verifying", 1}, {"safe", 1},
  };
  constexpr int kKilled = 128 + SIGKILL;
  for (auto [phase, nth] : points) {
    auto ended = drive(phase, nth);
    EXPECT_EQ(ended.code, kKilled) << phase << " " << nth << "\n" << ended.err;
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 12; ++i) {
    // Killed, or done before the moment came.
    auto ended = drive("", 0, std::chrono::milliseconds(50 + rng() % 400));
    EXPECT_TRUE(ended.code == kKilled || ended.code == 0) << ended.code << "\n" << ended.err;
  }
  auto last = drive("", 0);
  ASSERT_EQ(last.code, 0) << last.err;

  // Every file of the library is in the history exactly once...
  auto lib = sim_->Control("/library");
  ASSERT_TRUE(lib);
  std::map<std::string, std::string> phoneSha;  // asset/rid -> hash
  for (auto& a : (*lib)["assets"]) {
    for (auto& r : a["resources"])
      phoneSha[a["id"].get<std::string>() + "/" + r["rid"].get<std::string>()] = r["sha256"];
  }
  std::map<std::string, int> recorded;
  std::map<std::string, std::string> pathOf;
  std::ifstream history(root_ / "settings" / "history.jsonl");
  std::string line;
  while (std::getline(history, line)) {
    auto e = nlohmann::json::parse(line);
    std::string key = e["asset"].get<std::string>() + "/" + e["rid"].get<std::string>();
    ++recorded[key];
    pathOf[key] = e["path"];
    EXPECT_EQ(e["sha256"], phoneSha[key]) << key;
  }
  ASSERT_EQ(recorded.size(), phoneSha.size());
  for (const auto& [key, n] : recorded) EXPECT_EQ(n, 1) << key;

  // ...the destination holds each once, with the phone's bytes, and no partial
  // file is left behind.
  std::map<std::string, std::string> onDisk;  // path -> hash
  for (auto& f : fs::recursive_directory_iterator(dest_)) {
    if (f.is_regular_file()) onDisk[f.path().string()] = Sha256Hex(ReadFile(f.path()));
  }
  EXPECT_EQ(onDisk.size(), phoneSha.size());
  for (const auto& [key, path] : pathOf) {
    ASSERT_TRUE(onDisk.count(path)) << path;
    EXPECT_EQ(onDisk[path], phoneSha[key]) << path;
  }
}

TEST_F(EngineTest, InterruptedAfterPlaceBeforeHistoryLeavesNoDuplicate) {
  ASSERT_NO_FATAL_FAILURE(start({"--sample", "2", "--seed", "22"}));
  const auto& a = firstOfKind(1);
  const auto& res = a.resources[0];
  // What a crash between the move and the history write leaves: the final
  // file in place, no history entry, no partial file.
  fs::path month = dest_ / MonthDir(*a.CreatedTime());
  fs::create_directories(month);
  auto body = client_->Open(Background(), a.id, res.rid, 0);
  ASSERT_TRUE(body);
  std::string bytes;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = body->Read(std::span(buf));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    bytes.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  std::string name = SafeName(res.name, a.id, res.rid, res.mime);
  std::ofstream(month / name, std::ios::binary) << bytes;

  auto r = engine_->Fetch(Background(), a, res);
  ASSERT_EQ(r.status, Status::kSafe);
  EXPECT_EQ(r.path, (month / name).string());
  EXPECT_EQ(std::distance(fs::directory_iterator(month), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(dest_ / ".quaylark-partial" / PartialDirName(sim_->deviceId)));
}

}  // namespace
}  // namespace qk::transfer
