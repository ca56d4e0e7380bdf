// Fuzzes the naming of copies: SafeName of whatever name a phone gives, the
// partial file's name and folder, and the month folder of a phone's date.
// Input: name, asset id, rid, MIME type, device id and date, each ended by a
// backslash and one more character.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/rfc3339.h"
#include "base/utf8.h"
#include "protocol/rules.h"
#include "transfer/names.h"

namespace {

using namespace qk;
using namespace qk::transfer;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Nothing that a Windows or POSIX file name may not hold.
bool PlainName(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || !ValidUTF8(s)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || std::string_view("/\\<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(512);
  const std::string id = in.ConsumeRandomLengthString(160);
  const std::string rid = in.ConsumeRandomLengthString(20);
  const std::string mime = in.ConsumeRandomLengthString(64);
  const std::string device = in.ConsumeRandomLengthString(160);
  const std::string date = in.ConsumeRandomLengthString(64);

  // The engine names files only for identifiers that passed these rules.
  if (protocol::ValidID(id) && protocol::ValidRID(rid)) {
    std::string safe = SafeName(name, id, rid, mime);
    Check(PlainName(safe) && safe.size() <= 200);
    Check(!Reserved(SplitExt(safe).first));
    // A name that needed no shortening comes out the same when cleaned again.
    if (safe.size() < 180) Check(SafeName(safe, id, rid, mime) == safe);
    for (int n : {1, 2, 9999}) Check(PlainName(Numbered(safe, n)));

    std::string part = PartName(id, rid);
    Check(PlainName(part) && part.size() == 32 + 1 + rid.size() + 5 && part.ends_with("-" + rid + ".part"));
  }
  Check(PlainName(PartialDirName(device)) && !Reserved(PartialDirName(device)));

  // The month folder is the year and month as the phone wrote them.
  if (auto t = ParseRFC3339(date)) {
    Check(MonthDir(*t) == date.substr(0, 4) + "/" + date.substr(5, 2));
  }
  return 0;
}
