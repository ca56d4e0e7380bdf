#include "platform/host.h"

#include <windows.h>

#include <string>

#include "platform/sys_error.h"
#include "platform/win32/utf16.h"

namespace qk::platform {

Result<std::string> HostName() {
  // The DNS host name of this computer, as the network knows it (not the
  // upper-case NetBIOS name).
  std::wstring buf(64, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    DWORD size = static_cast<DWORD>(buf.size());
    if (::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
      buf.resize(size);
      return Utf8(buf);
    }
    if (::GetLastError() != ERROR_MORE_DATA) break;
    buf.assign(size + 1, L'\0');  // size now counts the NUL too; one more does no harm
  }
  return Fail(LastSysErr("GetComputerNameExW", ""));
}

}  // namespace qk::platform
