// Base of the fixtures that drive the phone simulator: a sandbox, the
// simulator started in it, and the simulator's switches.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/phone_sim.h"
#include "support/sandbox.h"

namespace qk::test {

// The pairing code every simulator of these fixtures expects.
inline constexpr std::string_view kSimCode = "7K3MXQ9P";

class SimTest : public ::testing::Test {
 protected:
  // Starts the simulator with kSimCode and the given flags.
  void startSim(std::vector<std::string> args) {
    args.insert(args.end(), {"--code", std::string(kSimCode)});
    auto sim = sandbox_.StartSim(std::move(args));
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
  }

  // Sets the simulator's faults; an empty object clears them.
  void fault(const nlohmann::json& faults) { ASSERT_TRUE(sim_->Control("/faults", faults)); }
  // Forgets the requests the simulator has seen so far.
  void resetSeen() { ASSERT_TRUE(sim_->Control("/reset-seen", nlohmann::json::object())); }

  // Declared first, so it goes last: the simulator and whatever a fixture
  // keeps open are gone before the folder is removed.
  Sandbox sandbox_{"sim"};
  std::unique_ptr<Sim> sim_;
};

}  // namespace qk::test
