// Text at the Windows API boundary: the program's texts are UTF-8, the wide
// ("W") functions take and give UTF-16. Windows only.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qk::platform {

// UTF-16 of text, for a function that reads a NUL-terminated string. Fails
// when text holds a NUL (the function would see a shorter text) or is not
// valid UTF-8 (any guess would name another file).
Result<std::wstring> Utf16(std::string_view text);

// UTF-8 of a text from the system. Fails on a lone surrogate, which has no
// UTF-8 form.
Result<std::string> Utf8(std::wstring_view text);

}  // namespace qk::platform
