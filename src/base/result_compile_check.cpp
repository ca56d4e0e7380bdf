// Built by the result_compile_check test, once per case. Only the OK case may
// compile; every other case is a misuse of Result that the compiler must refuse.
#include <utility>

#include "base/result.h"

qk::Result<int> Parse();
qk::Result<void> Save();

#if defined(QK_CASE_DROPPED)
void Caller() { Parse(); }
#elif defined(QK_CASE_DROPPED_VOID)
void Caller() { Save(); }
#elif defined(QK_CASE_TRY_NAMED)
qk::Result<int> Caller() {
  auto parsed = Parse();
  return QK_TRY(parsed);
}
#else
qk::Result<int> Caller() {
  QK_TRY(Save());
  auto parsed = Parse();
  int n = QK_TRY(QK_TRY(std::move(parsed)) > 0 ? Parse() : Parse());
  qk::IgnoreError(Save(), "the OK case shows the visible way to drop a Result");
  return n;
}
#endif
