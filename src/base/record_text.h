// A record printed with its field names in braces: {Device:abc Size:12 Created:}.
// Values are written as given (texts unchanged, numbers in decimal).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qk {

using RecordField = std::pair<std::string_view, std::string>;

std::string RecordText(std::initializer_list<RecordField> fields);

}  // namespace qk
