#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "support/engine_fixture.h"

extern char** environ;

namespace qk::transfer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class CrashTest : public EngineTest {
 protected:
  // Runs the driver and kills it (SIGKILL) once it has printed the nth report
  // of phase, or when delay has passed; true when it finished by itself. Every
  // file it reported safe must be in the history it left.
  bool drive(const std::string& phase, int nth, std::chrono::milliseconds delay = 0ms) {
    const std::string driver = (fs::read_symlink("/proc/self/exe").parent_path() / "transfer_crash_driver").string();
    std::vector<std::string> args = {driver,        (root_ / "settings").string(), dest_.string(),
                                     sim_->Addr(),  client_->Fingerprint(),        client_->Token(),
                                     sim_->deviceId};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    std::jthread timer;
    if (delay > 0ms) {
      timer = std::jthread([pid, delay](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, stop, delay, [] { return false; })) ::kill(pid, SIGKILL);
      });
    }
    FILE* in = ::fdopen(out[0], "r");
    char line[512];
    int seen = 0;
    std::vector<std::string> reportedSafe;  // "asset/rid"
    while (std::fgets(line, sizeof line, in)) {
      std::istringstream words(line);
      std::string word, asset, rid;
      if (words >> word >> asset >> rid && word == "safe") reportedSafe.push_back(asset + "/" + rid);
      if (!phase.empty() && std::string_view(line).starts_with(phase + " ") && ++seen == nth) {
        ::kill(pid, SIGKILL);
        break;
      }
    }
    std::fclose(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    timer.request_stop();
    std::set<std::string> recorded;
    std::ifstream history(root_ / "settings" / "history.jsonl");
    for (std::string entry; std::getline(history, entry);) {
      auto e = nlohmann::json::parse(entry, nullptr, false);
      if (!e.is_discarded()) recorded.insert(e["asset"].get<std::string>() + "/" + e["rid"].get<std::string>());
    }
    for (const auto& key : reportedSafe) EXPECT_TRUE(recorded.contains(key)) << key << " was reported safe";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

TEST_F(CrashTest, EveryInterruptionEndsSound) {
  const std::string big = std::to_string(2 << 20);
  start({"--sample", "30", "--seed", "21", "--size", big, "--size", big, "--size", big});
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
  for (auto [phase, nth] : points) EXPECT_FALSE(drive(phase, nth)) << phase << " " << nth;
  std::mt19937 rng(7);
  for (int i = 0; i < 12; ++i) drive("", 0, std::chrono::milliseconds(50 + rng() % 400));
  ASSERT_TRUE(drive("", 0));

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
  start({"--sample", "2", "--seed", "22"});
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
