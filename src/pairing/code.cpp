#include "pairing/code.h"

namespace qk::pairing {

Result<std::string> NormalizeCode(std::string_view code) {
  std::string out;
  for (char ch : code) {
    // ASCII upper-casing only: every byte of a non-ASCII character stays
    // outside the alphabet and is refused.
    char c = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    if (c == '\t' || c == ' ' || c == '-') continue;
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (kCodeAlphabet.find(c) == std::string_view::npos) return Fail(ErrCode);
    out.push_back(c);
  }
  if (out.size() != 8) return Fail(ErrCode);
  return out;
}

}  // namespace qk::pairing
