/*
 * Launches the Python phone simulator as a child process, waits until it is ready, then offers
 * HTTP calls to its control port. Start spawns python3 with stdout and stderr appended to sim.log
 * in the state folder. It then polls until state.json parses, the child exits, or 120 seconds
 * pass; the ports, fingerprint, code and device id come from that file. Stop sends SIGTERM, then
 * SIGKILL after about ten seconds, and reaps the child. The destructor stops the child, prints the
 * log when the test failed, and removes a folder that Start made.
 */
#include "support/phone_sim.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "net/http_client.h"

extern char** environ;

namespace qk::test {

namespace fs = std::filesystem;

Result<std::unique_ptr<Sim>> Sim::Start(std::vector<std::string> args, std::string stateDir) {
  const char* src = std::getenv("QK_SOURCE_DIR");
  // The script path is built from this variable, so nothing can start without it.
  if (!src) return Fail(NewError("QK_SOURCE_DIR is not set"));
  std::unique_ptr<Sim> sim(new Sim());
  if (stateDir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "phone-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why tmpl's own buffer is passed.
    if (!mkdtemp(tmpl.data())) return Fail(NewError("mkdtemp failed"));
    stateDir = tmpl;
    // Only a folder made here is removed by the destructor; a caller's folder is kept.
    sim->ownDir_ = true;
  }
  sim->stateDir = stateDir;
  fs::path state = fs::path(stateDir) / "state.json";
  // A reused folder holds the last run's file until the new phone replaces
  // it: the wait below must not find that one.
  std::error_code gone;
  fs::remove(state, gone);

  // Port 0 leaves the choice of port to the simulator; the real ports are read back from
  // state.json below.
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(src) + "/tools/phone-sim/phone_sim.py",
                                   "--host",           "127.0.0.1",
                                   "--port",           "0",
                                   "--state-dir",      stateDir};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // cargv points into argv's strings, so argv must outlive the spawn call.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = (fs::path(stateDir) / "sim.log").string();
  // In the child, descriptor 1 is opened on the log and 2 is then duplicated onto it, so both
  // streams append to sim.log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&sim->pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly instead of setting errno.
  if (rc != 0) return Fail(Errorf("cannot start the simulator: {}", rc));

  // The state file appears once the phone listens; a large sample takes a while
  // to draw on its first start.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (true) {
    int status;
    // If the child exits before the file is valid, the wait ends at once with the log's text as
    // the error.
    if (waitpid(sim->pid_, &status, WNOHANG) == sim->pid_) {
      // pid_ -1 marks the child as reaped, so Stop and the destructor leave it alone.
      sim->pid_ = -1;
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      return Fail(Errorf("the simulator exited: {}", ss.str()));
    }
    std::ifstream in(state);
    if (in) {
      try {
        nlohmann::json st = nlohmann::json::parse(in);
        // at() throws for a missing key and get() for a wrong type; both are caught below and the
        // poll continues.
        sim->port = st.at("port").get<int>();
        sim->controlPort = st.at("controlPort").get<int>();
        sim->fingerprint = st.at("fingerprint").get<std::string>();
        sim->code = st.at("code").get<std::string>();
        sim->deviceId = st.at("deviceId").get<std::string>();
        return sim;
      } catch (const nlohmann::json::exception&) {
        // written while we read it: try again
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return Fail(NewError("the simulator did not start"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Sim::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 200 polls at 50 ms give the simulator about ten seconds to exit after SIGTERM.
  for (int i = 0; i < 200; ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  // The blocking wait reaps the killed child so that no zombie remains.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Sim::~Sim() {
  Stop();
  // What the simulator wrote (a Python traceback, say) may tell why the test
  // failed; its log goes with its folder.
  if (::testing::Test::HasFailure()) {
    std::ifstream in(fs::path(stateDir) / "sim.log");
    std::stringstream log;
    log << in.rdbuf();
    std::fprintf(stderr, "the phone simulator's log:\n%s\n", log.str().c_str());
  }
  if (ownDir_) {
    std::error_code ec;
    fs::remove_all(stateDir, ec);
  }
}

std::string Sim::Addr() const { return "127.0.0.1:" + std::to_string(port); }

Result<nlohmann::json> Sim::Control(const std::string& path, std::optional<nlohmann::json> body) const {
  net::Client http;
  net::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(controlPort) + path;
  if (body) {
    req.method = "POST";
    req.body = body->dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // One 30-second deadline covers both the request and reading its body; cancel runs on every path
  // once the context is no longer needed.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  auto resp = http.Do(ctx, req);
  if (!resp) {
    cancel();
    return Fail(resp.error());
  }
  // 64 << 20 is 64 MiB, the largest body read.
  auto text = resp->ReadUpTo(ctx, 64 << 20);
  cancel();
  if (!text) return Fail(text.error());
  // A non-200 reply's body goes into the error to show the simulator's reason.
  if (resp->Status() != 200) return Fail(Errorf("control {}: HTTP {}: {}", path, resp->Status(), *text));
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(NewError(e.what()));
  }
}

// No body is passed, so this is a plain GET.
Result<nlohmann::json> Sim::Seen() const { return Control("/seen"); }

}  // namespace qk::test
