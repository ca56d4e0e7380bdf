#include "platform/keep_awake.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace qk::platform {
namespace {

// The thread's execution state, read by setting what it is said to be:
// SetThreadExecutionState gives the state it replaces.
bool systemRequired(bool expected) {
  const EXECUTION_STATE was = ::SetThreadExecutionState(ES_CONTINUOUS | (expected ? ES_SYSTEM_REQUIRED : 0));
  return (was & (ES_CONTINUOUS | ES_SYSTEM_REQUIRED)) == (ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}

TEST(KeepAwake, TheSystemIsRequiredWhileAHoldLastsNestedOrNot) {
  {
    KeepAwake outer;
    EXPECT_TRUE(systemRequired(true));
    {
      KeepAwake inner;
      EXPECT_TRUE(systemRequired(true));
    }
    EXPECT_TRUE(systemRequired(true)) << "the inner hold's end ended the outer one";
  }
  EXPECT_FALSE(systemRequired(false));
}

}  // namespace
}  // namespace qk::platform
