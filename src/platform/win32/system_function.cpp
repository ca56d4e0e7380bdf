#include "platform/win32/internal/system_function.h"

#include <windows.h>

#include "platform/sys_error.h"

namespace qk::platform::detail {

Result<void (*)()> LoadSystemFunction(const wchar_t* dll, const char* name) {
  HMODULE module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) {
    DWORD code = ::GetLastError();
    std::string dllName;  // the names given here are ASCII
    for (const wchar_t* c = dll; *c; ++c) dllName += static_cast<char>(*c);
    return Fail(SysErr("load", dllName, static_cast<int>(code)));
  }
  FARPROC proc = ::GetProcAddress(module, name);
  if (!proc) return Fail(LastSysErr("find", name));
  // FARPROC is the generic function pointer; callers cast it to the real type.
  return reinterpret_cast<void (*)()>(proc);
}

}  // namespace qk::platform::detail
