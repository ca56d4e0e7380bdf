#include "protocol/rules.h"

#include <regex>

namespace qk::protocol {
namespace {

// Each pattern is compiled once, on first use, and shared by every thread
// (function-local statics are initialised exactly once).
bool matches(const std::regex& re, std::string_view text) { return std::regex_match(text.begin(), text.end(), re); }

}  // namespace

bool ValidID(std::string_view id) {
  static const std::regex kRe("^[A-Za-z0-9._~-]{1,128}$");
  return matches(kRe, id);
}

bool ValidRID(std::string_view rid) {
  static const std::regex kRe("^[a-z0-9]{1,16}$");
  return matches(kRe, rid);
}

bool ValidSHA(std::string_view sha) {
  static const std::regex kRe("^[0-9a-f]{64}$");
  return matches(kRe, sha);
}

}  // namespace qk::protocol
