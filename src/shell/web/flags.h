// The web shell's command line, shared by quaylark-web and the Windows
// quaylark.exe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qk::web {

struct Flags {
  int port = 0;
  std::string settings;
  std::string chooseFolder;
  std::vector<std::string> extraHosts;
  // Serve without showing the page (tests, a machine without a browser).
  bool noBrowser = false;
};

struct FlagRules {
  std::string_view program;   // for the usage text
  bool opensBrowser = false;  // whether --no-browser means something here
};

Result<Flags> ParseFlags(const std::vector<std::string_view>& args, const FlagRules& rules);

}  // namespace qk::web
