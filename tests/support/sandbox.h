// One test's world: a fresh folder that goes away with it, made the user's
// home, with the configuration and data folders inside it, so nothing a test
// does (a settings store's token key, say) reaches the real home. Sandboxes
// stack: each puts back the variables it found.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/store.h"
#include "support/phone_sim.h"

namespace qk::test {

class Sandbox {
 public:
  // The folder is made below the system's temporary folder, named after what.
  // HOME is the folder, XDG_CONFIG_HOME and XDG_DATA_HOME its ".config" and
  // ".local/share", XDG_RUNTIME_DIR its ".run", and no session bus is named, so
  // the keyring is not reached. XDG_CACHE_HOME keeps the cache the simulator
  // draws its sample media into, shared between tests.
  explicit Sandbox(std::string_view what = "test");
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  // A folder below the root, made when missing.
  std::filesystem::path Dir(std::string_view name) const;

  // The settings folder, Root()/settings; the store opens it the way the
  // program does (its token key in the sandbox's data folder). A test may
  // close the store and open it again.
  std::filesystem::path SettingsDir() const { return root_ / "settings"; }
  Result<std::unique_ptr<store::Store>> OpenStore() const;

  // A phone simulator whose state folder lies in the sandbox; each gets its own.
  Result<std::unique_ptr<Sim>> StartSim(std::vector<std::string> args);

 private:
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  void set(const char* name, const std::optional<std::string>& value);

  std::filesystem::path root_;
  std::vector<Saved> saved_;  // in the order they were set
  int sims_ = 0;
};

}  // namespace qk::test
