#include "shell/web/guard.h"

#include <gtest/gtest.h>

namespace qk::web {
namespace {

const std::string kToken(64, 'a');
const std::string kOther = std::string(63, 'a') + "b";

GuardConfig testConfig() { return {.token = kToken, .hosts = {"127.0.0.1:4000"}, .cookieName = "quaylark_4000"}; }

TEST(Judge, Table) {
  // Every text the views below point at lives here, for the whole test.
  const std::string cookie = "quaylark_4000=" + kToken;
  const std::string bearer = "Bearer " + kToken;
  const std::string lowerBearer = "bearer " + kToken;
  const std::string otherBearer = "Bearer " + kOther;
  const std::string cookies = "a=1; " + cookie + "; b=2";
  const std::string otherCookie = "quaylark_4000=" + kOther;
  const std::string otherPortCookie = "quaylark_4001=" + kToken;
  struct Case {
    const char* what;
    RequestFacts r;
    Verdict want;
  };
  const Case cases[] = {
      {"bearer",
       {.method = "POST", .path = "/api/Phones", .host = "127.0.0.1:4000", .authorization = bearer},
       Verdict::kPass},
      {"bearer, lower-case scheme",
       {.method = "POST", .path = "/api/Phones", .host = "127.0.0.1:4000", .authorization = lowerBearer},
       Verdict::kPass},
      {"cookie among others",
       {.method = "GET", .path = "/api/events", .host = "127.0.0.1:4000", .cookie = cookies},
       Verdict::kPass},
      {"no token", {.method = "POST", .path = "/api/Phones", .host = "127.0.0.1:4000"}, Verdict::kNoToken},
      {"wrong bearer",
       {.method = "POST", .path = "/api/Phones", .host = "127.0.0.1:4000", .authorization = otherBearer},
       Verdict::kBadToken},
      {"short bearer",
       {.method = "POST", .path = "/api/Phones", .host = "127.0.0.1:4000", .authorization = "Bearer a"},
       Verdict::kBadToken},
      {"empty bearer",
       {.method = "POST", .path = "/api/Phones", .host = "127.0.0.1:4000", .authorization = "Bearer "},
       Verdict::kNoToken},
      {"wrong cookie",
       {.method = "GET", .path = "/", .host = "127.0.0.1:4000", .cookie = otherCookie},
       Verdict::kBadToken},
      {"another port's cookie",
       {.method = "GET", .path = "/", .host = "127.0.0.1:4000", .cookie = otherPortCookie},
       Verdict::kNoToken},
      {"link to the page",
       {.method = "GET", .path = "/", .queryToken = kToken, .host = "127.0.0.1:4000"},
       Verdict::kSetCookie},
      {"link with a stale cookie",
       {.method = "GET", .path = "/", .queryToken = kToken, .host = "127.0.0.1:4000", .cookie = "quaylark_4000=old"},
       Verdict::kSetCookie},
      {"link, wrong token",
       {.method = "GET", .path = "/", .queryToken = kOther, .host = "127.0.0.1:4000"},
       Verdict::kBadToken},
      {"query token on the api",
       {.method = "POST", .path = "/api/Phones", .queryToken = kToken, .host = "127.0.0.1:4000"},
       Verdict::kNoToken},
      {"query token on a thumbnail",
       {.method = "GET", .path = "/thumb/D/A", .queryToken = kToken, .host = "127.0.0.1:4000"},
       Verdict::kNoToken},
      {"rebound name",
       {.method = "POST", .path = "/api/Phones", .host = "evil.example:4000", .authorization = bearer},
       Verdict::kForeignHost},
      {"localhost", {.method = "GET", .path = "/", .host = "localhost:4000", .cookie = cookie}, Verdict::kForeignHost},
      {"other port in Host",
       {.method = "GET", .path = "/", .host = "127.0.0.1:4001", .cookie = cookie},
       Verdict::kForeignHost},
      {"no Host", {.method = "GET", .path = "/", .cookie = cookie}, Verdict::kForeignHost},
      {"own origin",
       {.method = "POST",
        .path = "/api/Phones",
        .host = "127.0.0.1:4000",
        .origin = "http://127.0.0.1:4000",
        .secFetchSite = "same-origin",
        .cookie = cookie},
       Verdict::kPass},
      {"foreign origin",
       {.method = "POST",
        .path = "/api/Phones",
        .host = "127.0.0.1:4000",
        .origin = "http://evil.example",
        .cookie = cookie},
       Verdict::kCrossOrigin},
      {"another loopback port",
       {.method = "POST",
        .path = "/api/Phones",
        .host = "127.0.0.1:4000",
        .origin = "http://127.0.0.1:9999",
        .secFetchSite = "same-site",
        .cookie = cookie},
       Verdict::kCrossOrigin},
      {"null origin",
       {.method = "POST", .path = "/api/Phones", .host = "127.0.0.1:4000", .origin = "null", .cookie = cookie},
       Verdict::kCrossOrigin},
      {"cross-site image",
       {.method = "GET",
        .path = "/thumb/D/A",
        .host = "127.0.0.1:4000",
        .secFetchSite = "cross-site",
        .cookie = cookie},
       Verdict::kCrossOrigin},
      {"typed link",
       {.method = "GET", .path = "/", .queryToken = kToken, .host = "127.0.0.1:4000", .secFetchSite = "none"},
       Verdict::kSetCookie},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Judge(testConfig(), c.r), c.want) << c.what;
  }
}

TEST(Judge, ExtraHostsAreAccepted) {
  GuardConfig config = testConfig();
  config.hosts.push_back("127.0.0.1:8080");
  const std::string bearer = "Bearer " + kToken;
  RequestFacts r{.method = "POST",
                 .path = "/api/Phones",
                 .host = "127.0.0.1:8080",
                 .origin = "http://127.0.0.1:8080",
                 .authorization = bearer};
  EXPECT_EQ(Judge(config, r), Verdict::kPass);
}

TEST(SameSecret, EqualOnlyWhenEqual) {
  EXPECT_TRUE(SameSecret(kToken, kToken));
  EXPECT_FALSE(SameSecret(kToken, kOther));
  EXPECT_FALSE(SameSecret(kToken, kToken.substr(1)));
  EXPECT_FALSE(SameSecret("", ""));
}

TEST(SessionCookie, HttpOnlyAndStrict) {
  EXPECT_EQ(SessionCookie(testConfig()), "quaylark_4000=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
}

}  // namespace
}  // namespace qk::web
