// Test fixture: one phone simulator process on 127.0.0.1 with a free port and
// a temporary state folder, and its loopback control endpoint. What it writes
// is kept in the state folder ("sim.log") and printed when the test failed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qk::test {

class Sim {
 public:
  // Starts tools/phone-sim with the given extra flags. With stateDir empty a
  // temporary folder is made (and removed by the destructor).
  static Result<std::unique_ptr<Sim>> Start(std::vector<std::string> args, std::string stateDir = "");
  ~Sim();

  // Stops the process; the state folder stays until destruction.
  void Stop();

  std::string Addr() const;  // "127.0.0.1:<port>"
  int port = 0;
  int controlPort = 0;
  std::string fingerprint;
  std::string code;
  std::string deviceId;
  std::string stateDir;

  // Plain HTTP to the control endpoint; a POST when body is given.
  Result<nlohmann::json> Control(const std::string& path, std::optional<nlohmann::json> body = std::nullopt) const;
  // The requests the phone has seen since the last reset.
  Result<nlohmann::json> Seen() const;

 private:
  Sim() = default;
  pid_t pid_ = -1;
  bool ownDir_ = false;
};

}  // namespace qk::test
