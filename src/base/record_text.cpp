/*
 * Joins name:value pairs with single spaces inside braces; an empty list gives "{}".
 */
#include "base/record_text.h"

namespace qk {

std::string RecordText(std::initializer_list<RecordField> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ' ';
    first = false;
    out.append(name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace qk
