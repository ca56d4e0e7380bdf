/*
 * Converts the UTF-8 text to UTF-16 and shows it with MessageBoxW, always in the foreground.
 */
#include "shell/windows/message_box.h"

#include <windows.h>

#include "platform/win32/utf16.h"

namespace qk::shell {

int ShowMessage(std::string_view text, unsigned type) {
  auto wide = platform::Utf16(text);
  // Text that cannot be converted shows an empty box instead of failing the call.
  return ::MessageBoxW(nullptr, wide ? wide->c_str() : L"", L"Quaylark", type | MB_SETFOREGROUND);
}

}  // namespace qk::shell
