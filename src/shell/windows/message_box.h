// The program's own message box: its name as the title, in front of other
// windows, since the program has no window of its own to stand on.
#pragma once

#include <string_view>

namespace qk::shell {

// A MessageBoxW with type (its MB_ buttons and icon); the button pressed
// (IDYES, IDOK, ...), or 0 when the box could not be shown.
int ShowMessage(std::string_view text, unsigned type);

}  // namespace qk::shell
