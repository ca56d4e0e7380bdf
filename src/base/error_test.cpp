/*
 * Tests that Wrap chains a cause, that sentinels match by shared node rather than by text, that
 * payloads are found anywhere in a chain, and that QK_TRY returns the first failure from a
 * function that returns a Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace qk {
namespace {

// Matched by identity: only copies of this object, or chains that wrap it, satisfy Is.
const Error ErrSentinel = NewError("stopped");

struct PhoneError {
  std::string code;
  int status;
};

TEST(Error, WrapKeepsCauseRecognisableAndTextReadable) {
  Error wrapped = Errorf("{} (saw {}…)", Wrap(ErrSentinel), "abcd");
  EXPECT_EQ(wrapped.Text(), "stopped (saw abcd…)");
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  Error outer = Errorf("open: {}", Wrap(wrapped));
  EXPECT_EQ(outer.Text(), "open: stopped (saw abcd…)");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, wrapped));
}

TEST(Error, IdentityNotText) {
  Error sameWords = NewError("stopped");
  EXPECT_FALSE(Is(sameWords, ErrSentinel));
  EXPECT_FALSE(Is(Errorf("{}", ErrSentinel), ErrSentinel));  // formatted without Wrap: no cause
  Error copy = ErrSentinel;
  EXPECT_TRUE(Is(copy, ErrSentinel));
  EXPECT_FALSE(Is(std::optional<Error>{}, ErrSentinel));
}

TEST(Error, AsFindsPayloadAnywhereInChain) {
  Error phone = WithPayload("phone said no", PhoneError{"bad_code", 403});
  Error outer = Errorf("pairing: {}", Wrap(phone));
  const PhoneError* p = As<PhoneError>(outer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, "bad_code");
  EXPECT_EQ(p->status, 403);
  EXPECT_EQ(As<int>(outer), nullptr);
}

Result<int> half(int v) {
  if (v % 2 != 0) return Fail(Errorf("{} is odd", v));
  return v / 2;
}

// quarter(8) halves to 4 and then to 2. quarter(6) halves to 3, and the second QK_TRY returns
// half(3)'s error unchanged.
Result<int> quarter(int v) {
  int h = QK_TRY(half(v));
  return QK_TRY(half(h));
}

// QK_TRY used as a statement: the value is discarded, and only a failure leaves early.
Result<void> check(int v) {
  QK_TRY(half(v));
  return {};
}

TEST(Result, TryPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().Text(), "3 is odd");
  EXPECT_TRUE(check(4).has_value());
  EXPECT_EQ(check(5).error().Text(), "5 is odd");
}

}  // namespace
}  // namespace qk
