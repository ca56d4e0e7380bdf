/*
 * Gives each test a fresh temporary folder as HOME and points the XDG config, data and runtime
 * variables inside it. Every variable change goes through set, which first records the value it
 * found. The destructor puts those values back, newest first, and then deletes the folder. Dir
 * makes subfolders on demand. OpenStore and StartSim place the store and each simulator's state
 * inside the sandbox.
 */
#include "support/sandbox.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ranges>

namespace qk::test {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void setEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Where the simulator keeps its drawn sample media outside any sandbox: a
// fresh draw costs tens of seconds, so every test shares it.
std::optional<std::string> simCacheHome() {
  // Only an absolute XDG_CACHE_HOME counts; a relative one falls through to HOME/.cache. With
  // neither, the result is empty, and the constructor then unsets the variable.
  if (auto xdg = envValue("XDG_CACHE_HOME"); xdg && xdg->starts_with('/')) return xdg;
  if (auto home = envValue("HOME"); home && !home->empty()) return (fs::path(*home) / ".cache").string();
  return std::nullopt;
}

}  // namespace

Sandbox::Sandbox(std::string_view what) {
  // mkdtemp replaces the trailing XXXXXX in place, so what "sim" gives a folder such as qk-sim-
  // plus six random characters.
  std::string tmpl = (fs::temp_directory_path() / ("qk-" + std::string(what) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();  // no test can run without its folder
  root_ = tmpl;
  // The XDG runtime folder must be private to its user, hence mode 0700.
  const fs::path run = Dir(".run");
  ::chmod(run.c_str(), 0700);
  // Read before HOME is replaced below; read afterwards, the fallback would point into the sandbox
  // and every test would redraw the media.
  const auto cache = simCacheHome();
  set("HOME", root_.string());
  set("XDG_CONFIG_HOME", Dir(".config").string());
  set("XDG_DATA_HOME", Dir(".local/share").string());
  set("XDG_RUNTIME_DIR", run.string());
  set("XDG_CACHE_HOME", cache);
  set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
}

Sandbox::~Sandbox() {
  // Restoring in reverse means a variable set twice ends with the value found before its first
  // set.
  for (const auto& s : std::views::reverse(saved_)) setEnv(s.name, s.value);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

void Sandbox::set(const char* name, const std::optional<std::string>& value) {
  saved_.push_back({name, envValue(name)});
  setEnv(name, value);
}

fs::path Sandbox::Dir(std::string_view name) const {
  fs::path p = root_ / name;
  fs::create_directories(p);
  return p;
}

Result<std::unique_ptr<store::Store>> Sandbox::OpenStore() const { return store::Store::Open(SettingsDir().string()); }

Result<std::unique_ptr<Sim>> Sandbox::StartSim(std::vector<std::string> args) {
  // The pre-increment numbers folders from phone-1, so no two simulators share state.
  return Sim::Start(std::move(args), Dir("phone-" + std::to_string(++sims_)).string());
}

}  // namespace qk::test
