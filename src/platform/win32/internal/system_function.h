// Functions of the system's DLLs, loaded on their first use from System32
// only: never from the program's folder or the current folder, where a
// planted DLL of the same name could wait.
#pragma once

#include "base/result.h"

namespace qk::platform::detail {

// The address of name in dll, loading dll when needed.
Result<void (*)()> LoadSystemFunction(const wchar_t* dll, const char* name);

// The same, typed: SystemFunction<decltype(&::ShellExecuteW)>(L"shell32.dll",
// "ShellExecuteW"). Keep the result in a function-local static, so the
// lookup runs once.
template <class F>
Result<F> SystemFunction(const wchar_t* dll, const char* name) {
  auto fn = QK_TRY(LoadSystemFunction(dll, name));
  return reinterpret_cast<F>(fn);
}

}  // namespace qk::platform::detail
