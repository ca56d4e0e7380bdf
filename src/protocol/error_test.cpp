/*
 * Checks the phone error's text in both forms, that it survives being wrapped in an outer error
 * and is still found by As and HasCode, and the status-to-code table.
 */
#include "protocol/error.h"

#include <gtest/gtest.h>

namespace qk::protocol {
namespace {

TEST(PhoneError, Text) {
  EXPECT_EQ((Error{.code = "busy", .status = 409}).Text(), "busy (HTTP 409)");
  EXPECT_EQ((Error{.code = "busy", .message = "try later", .status = 409}).Text(), "busy: try later (HTTP 409)");
}

TEST(PhoneError, IsAnErrorValueCarryingItself) {
  Error phone{.code = "bad_code", .message = "wrong", .status = 403};
  // The outer error's text embeds the inner text, and the phone error stays reachable as a payload
  // through the wrap.
  qk::Error outer = Errorf("pairing: {}", Wrap(phone.ToError()));
  EXPECT_EQ(outer.Text(), "pairing: bad_code: wrong (HTTP 403)");
  const Error* found = As<Error>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, phone);
  EXPECT_TRUE(HasCode(outer, "bad_code"));
  EXPECT_FALSE(HasCode(outer, "locked"));
  // A plain error whose words equal a code carries no payload, so HasCode finds nothing.
  EXPECT_FALSE(HasCode(NewError("bad_code"), "bad_code"));  // words are not codes
}

TEST(PhoneError, CodeForStatus) {
  // Statuses 400, 403, 204, 502 and 200 are not in the table; they show that the default is
  // "bad_request".
  const std::pair<int, std::string_view> cases[] = {
      {401, "unauthorized"}, {404, "not_found"},   {409, "busy"},        {416, "range_not_satisfiable"},
      {429, "locked"},       {500, "internal"},    {503, "busy"},        {400, "bad_request"},
      {403, "bad_request"},  {204, "bad_request"}, {502, "bad_request"}, {200, "bad_request"},
  };
  for (const auto& [status, code] : cases) EXPECT_EQ(CodeForStatus(status), code) << status;
}

}  // namespace
}  // namespace qk::protocol
