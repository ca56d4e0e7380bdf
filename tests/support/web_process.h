// Test helper: quaylark-web as a child process, and an HTTP client that
// calls its methods and follows its events the way the page does.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace qk::web::testing {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// quaylark-web as a child process (see ChildProcess: a sanitizer's report in
// its standard error fails the test).
class WebProcess : public test::ChildProcess {
 public:
  // extraEnv entries ("NAME=value") replace those of this process.
  explicit WebProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {})
      : ChildProcess(QK_WEB_BINARY, args, extraEnv) {}
  // Ended with SIGTERM, as a closing session ends it, so its sanitizers
  // report at exit.
  ~WebProcess() { (void)Stop(); }

  // The printed line, once it came; empty when the program ended first.
  std::string Link() { return Line(60s); }
};

// Calls and events against a running quaylark-web.
class WebClient {
 public:
  explicit WebClient(const std::string& link) {
    // http://127.0.0.1:<port>/#token=<token>&thumbs=<thumbnail secret>
    size_t colon = link.rfind(':');
    size_t slash = link.find('/', colon);
    port_ = std::stoi(link.substr(colon + 1, slash - colon - 1));
    size_t token = link.find("#token="), thumbs = link.find("&thumbs=");
    if (token != std::string::npos && thumbs != std::string::npos && token < thumbs) {
      token_ = link.substr(token + 7, thumbs - token - 7);
      thumbs_ = link.substr(thumbs + 8);
    }
  }
  ~WebClient() { StopEvents(); }

  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  const std::string& ThumbSecret() const { return thumbs_; }
  // Where the page asks for a thumbnail path ("/thumb/D/A?px=256").
  std::string ThumbUrl(const std::string& path) const { return "/t/" + thumbs_ + path; }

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

  // Follows /api/events on a thread of its own, as the page does.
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
  std::string token_, thumbs_;
  std::thread events_;
  std::mutex mu_;
  std::condition_variable cv_;
  Events got_;
  bool connected_ = false, stop_ = false;
};

}  // namespace qk::web::testing
