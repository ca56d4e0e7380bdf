// The client against the project's phone simulator (tools/phone-sim): the real
// peer of the phone layer, pinned by its fingerprint.
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/test_server.h"

namespace qk::net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const Error ErrWrongCert = NewError("wrong certificate");

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string fingerprint(std::span<const uint8_t> der) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), d);
  return hex(d);
}

class PhoneSim {
 public:
  PhoneSim() {
    script_ = testing::SourceDir() + "/tools/phone-sim/phone_sim.py";
    if (!fs::exists(script_)) return;
    dir_ = fs::temp_directory_path() / fmt::format("net-sim-{}-{}", getpid(), counter++);
    fs::create_directories(dir_);
    pid_ = fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/python3", "python3", script_.c_str(), "--port", "0", "--state-dir", dir_.c_str(), "--cache-dir",
            "", "--sample", "3", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 600; i++) {
      std::ifstream f(dir_ / "state.json");
      std::stringstream ss;
      ss << f.rdbuf();
      std::string s = ss.str();
      std::smatch m;
      if (std::regex_search(s, m, std::regex("\"port\": *(\\d+)"))) {
        port = std::stoi(m[1]);
        if (std::regex_search(s, m, std::regex("\"fingerprint\": *\"([0-9a-f]{64})\""))) fingerprint = m[1];
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~PhoneSim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool Up() const { return port > 0 && !fingerprint.empty(); }

  int port = 0;
  std::string fingerprint;

 private:
  static inline int counter = 0;
  std::string script_;
  fs::path dir_;
  pid_t pid_ = -1;
};

VerifyFunc pinTo(std::string fp) {
  return [fp](std::span<const uint8_t> der) -> Result<void> {
    if (der.empty()) return Fail(ErrNoCertificate);
    std::string seen = fingerprint(der);
    if (seen != fp) return Fail(Errorf("{} (saw {}…)", Wrap(ErrWrongCert), seen.substr(0, 16)));
    return {};
  };
}

TEST(PhoneSim, InfoOverThePinnedConnection) {
  PhoneSim sim;
  if (!sim.Up()) GTEST_SKIP() << "phone simulator not available";
  ClientOptions o;
  o.verify = pinTo(sim.fingerprint);
  Client c(o);
  auto [ctx, unused] = WithTimeout(Background(), 30s);
  auto r = c.Get(ctx, fmt::format("https://127.0.0.1:{}/v1/info", sim.port));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status(), 200);
  EXPECT_NE(r->Header().Get("content-type").find("application/json"), std::string_view::npos);
  auto body = r->ReadUpTo(ctx, 1 << 20);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_NE(body->find("\"deviceId\""), std::string::npos) << *body;

  // Without a token the library is refused, over the same connection.
  auto denied = c.Get(ctx, fmt::format("https://127.0.0.1:{}/v1/assets?limit=10", sim.port));
  ASSERT_TRUE(denied) << denied.error().Text();
  EXPECT_EQ(denied->Status(), 401);
  auto err = denied->ReadUpTo(ctx, 65536);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("unauthorized"), std::string::npos) << *err;
}

TEST(PhoneSim, AnotherFingerprintIsRefusedBeforeAnyRequest) {
  PhoneSim sim;
  if (!sim.Up()) GTEST_SKIP() << "phone simulator not available";
  ClientOptions o;
  o.verify = pinTo(std::string(64, '0'));
  Client c(o);
  Request req;
  req.url = fmt::format("https://127.0.0.1:{}/v1/info", sim.port);
  req.headers = {{"Authorization", "Bearer never-sent"}};
  auto r = c.Do(Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrWrongCert)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("(saw " + sim.fingerprint.substr(0, 16) + "…)"), std::string::npos)
      << r.error().Text();
}

}  // namespace
}  // namespace qk::net
