// Test helper: quaylark-web as a child process, and an HTTP client that
// calls its methods and follows its events the way the page does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace qk::web::testing {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Everything a finished run wrote, and how it ended.
struct Finished {
  int exitCode = -1;
  std::string out, err;
};

class WebProcess {
 public:
  // Starts the program with args; extraEnv entries ("NAME=value") replace
  // those of this process.
  WebProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{QK_WEB_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool replaced = false;
      for (const auto& x : extraEnv) replaced |= kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1);
      if (!replaced) env.push_back(kv);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~WebProcess() {
    Stop();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // The printed line, once it came; empty when the program ended first.
  std::string Link() {
    std::string line;
    auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    return line.substr(0, line.find('\n'));
  }

  // SIGTERM, then the exit status and what it wrote.
  Finished Stop() {
    Finished f;
    if (pid_ < 0) return f;
    ::kill(pid_, SIGTERM);
    return Wait();
  }

  // Waits for the program to end by itself.
  Finished Wait() {
    Finished f;
    if (pid_ < 0) return f;
    f.out = drain(out_);
    f.err = drain(err_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    f.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return f;
  }

 private:
  static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    return s;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// Calls and events against a running quaylark-web.
class WebClient {
 public:
  explicit WebClient(const std::string& link) {
    // http://127.0.0.1:<port>/?token=<token>
    size_t colon = link.rfind(':');
    size_t slash = link.find('/', colon);
    port_ = std::stoi(link.substr(colon + 1, slash - colon - 1));
    token_ = link.substr(link.find("token=") + 6);
  }
  ~WebClient() { StopEvents(); }

  int Port() const { return port_; }
  const std::string& Token() const { return token_; }

  httplib::Client Http() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120s);
    c.set_default_headers({{"Authorization", "Bearer " + token_}});
    return c;
  }

  struct Answer {
    int status = 0;
    Json body;
    std::string error() const {
      return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
    }
  };
  Answer Call(const std::string& method, const Json& args = Json::array()) const {
    auto r = Http().Post(("/api/" + method).c_str(), args.dump(), "application/json");
    if (!r) return {};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }

  // Follows /api/events on a thread of its own, as the page's EventSource does.
  void FollowEvents() {
    events_ = std::thread([this] {
      std::string buffer;
      auto c = Http();
      c.Get("/api/events", [&](const char* data, size_t n) {
        buffer.append(data, n);
        for (size_t end; (end = buffer.find("\n\n")) != std::string::npos; buffer.erase(0, end + 2)) {
          std::string frame = buffer.substr(0, end), name, payload;
          if (frame.starts_with(":")) {
            std::lock_guard lock(mu_);
            connected_ = true;
            cv_.notify_all();
            continue;
          }
          for (size_t at = 0; at < frame.size();) {
            size_t nl = frame.find('\n', at);
            std::string line = frame.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            if (line.starts_with("event: ")) name = line.substr(7);
            if (line.starts_with("data: ")) payload += line.substr(6);
            at = nl == std::string::npos ? frame.size() : nl + 1;
          }
          std::lock_guard lock(mu_);
          got_.emplace_back(name, Json::parse(payload, nullptr, false));
          cv_.notify_all();
        }
        std::lock_guard lock(mu_);
        return !stop_;
      });
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return connected_; });
  }
  void StopEvents() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    if (events_.joinable()) events_.join();
  }

  using Events = std::vector<std::pair<std::string, Json>>;
  // Waits (generously) until pred holds over every event so far.
  bool WaitEvents(const std::function<bool(const Events&)>& pred, std::chrono::seconds limit = 90s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(got_); });
  }
  Events Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  int port_ = 0;
  std::string token_;
  std::thread events_;
  std::mutex mu_;
  std::condition_variable cv_;
  Events got_;
  bool connected_ = false, stop_ = false;
};

}  // namespace qk::web::testing
