/*
 * Turns the shell's arguments into Flags in one pass. Each option takes its value either from the
 * next argument or from after '=' in the same one, and the first argument not recognised ends
 * parsing with an error that repeats the usage.
 */
#include "shell/web/flags.h"

#include <charconv>

namespace qk::web {

Result<Flags> ParseFlags(const std::vector<std::string_view>& args, const FlagRules& rules) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::string_view value;
    bool inlineValue = false;
    // Only a "--" argument is split, at its first '='. a then keeps the name alone, so matching
    // and errors see "--port" for "--port=80".
    if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inlineValue = true;
    }
    auto next = [&]() -> Result<std::string_view> {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) return Fail(Errorf("{} needs a value", a));
      return args[++i];
    };
    if (a == "--port") {
      std::string_view v = QK_TRY(next());
      int port = -1;
      // from_chars accepts a leading minus, so "-1" parses and is caught by the range check; "80x"
      // stops early and fails the end check.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || end != v.data() + v.size() || port < 0 || port > 65535) {
        return Fail(Errorf("--port: {} is not a port number (0 picks a free one)", v));
      }
      f.port = port;
    } else if (a == "--settings") {
      f.settings = std::string(QK_TRY(next()));
      if (f.settings.empty()) return Fail(NewError("--settings needs a folder"));
    } else if (a == "--choose-folder") {
      f.chooseFolder = std::string(QK_TRY(next()));
    } else if (a == "--allow-host") {
      f.extraHosts.emplace_back(QK_TRY(next()));
    } else if (a == "--no-browser" && rules.opensBrowser && !inlineValue) {
      f.noBrowser = true;
    } else {
      return Fail(
          Errorf("unknown option {} (usage: {} [--port N] [--settings DIR] [--choose-folder PATH] "
                 "[--allow-host HOST:PORT]{})",
                 a, rules.program, rules.opensBrowser ? " [--no-browser]" : ""));
    }
  }
  return f;
}

}  // namespace qk::web
