// Double-quoted text with escapes, as the system's messages show values (%q):
// printable characters stay, the rest become \n, \xHH, \uHHHH or \UHHHHHHHH, and
// bytes that are not valid UTF-8 become \xHH.
#pragma once

#include <string>
#include <string_view>

namespace qk {

std::string Quote(std::string_view s);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace qk
