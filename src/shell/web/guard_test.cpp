/*
 * Checks Judge, ThumbPathOf and SameSecret against one fixed config with two 64-byte secrets and a
 * single accepted Host. The table follows the order Judge decides in: Host first, then built files
 * read by GET or HEAD, then the origin checks, then the Bearer token under /api/ or the path
 * secret under /t/, with every other path refused as kNoToken.
 */
#include "shell/web/guard.h"

#include <gtest/gtest.h>

namespace qk::web {
namespace {

const std::string kToken(64, 'a');
const std::string kThumbs(64, 'c');
// Same length as kToken and different only in its last byte, so a mismatch is found by comparing
// bytes, not lengths.
const std::string kOther = std::string(63, 'a') + "b";

GuardConfig testConfig() { return {.token = kToken, .thumbToken = kThumbs, .hosts = {"127.0.0.1:4000"}}; }

TEST(Judge, Table) {
  // Every text the views below point at lives here, for the whole test.
  const std::string bearer = "Bearer " + kToken;
  const std::string lowerBearer = "bearer " + kToken;
  const std::string otherBearer = "Bearer " + kOther;
  const std::string thumbsAsBearer = "Bearer " + kThumbs;
  // A real thumbnail path: the secret, then the endpoint's own path.
  const std::string thumb = "/t/" + kThumbs + "/thumb/D/A";
  const std::string tokenAsThumbs = "/t/" + kToken + "/thumb/D/A";
  const std::string thumbsAlone = "/t/" + kThumbs;
  const std::string h = "127.0.0.1:4000";
  struct Case {
    const char* what;
    RequestFacts r;
    Verdict want;
  };
  // A built file read by GET passes even cross-site, because Judge returns kInterface before any
  // origin check; when posted to, the same path falls through to kNoToken. "Bearer " trims to
  // nothing and counts as no token, while "Bearer a" counts as a wrong one. The bearer is read
  // only under /api/, so it leaves /thumb/D/A and /nothing at kNoToken.
  const Case cases[] = {
      {"the page, with nothing", {.method = "GET", .path = "/", .builtFile = true, .host = h}, Verdict::kInterface},
      {"a script, asked by another site",
       {.method = "GET", .path = "/assets/x.js", .builtFile = true, .host = h, .secFetchSite = "cross-site"},
       Verdict::kInterface},
      {"a built file's path, posted to",
       {.method = "POST", .path = "/", .builtFile = true, .host = h},
       Verdict::kNoToken},
      {"bearer", {.method = "POST", .path = "/api/Phones", .host = h, .authorization = bearer}, Verdict::kApi},
      {"bearer, lower-case scheme",
       {.method = "POST", .path = "/api/Phones", .host = h, .authorization = lowerBearer},
       Verdict::kApi},
      {"events with bearer",
       {.method = "GET", .path = "/api/events", .host = h, .authorization = bearer},
       Verdict::kApi},
      {"no token", {.method = "POST", .path = "/api/Phones", .host = h}, Verdict::kNoToken},
      {"wrong bearer",
       {.method = "POST", .path = "/api/Phones", .host = h, .authorization = otherBearer},
       Verdict::kBadToken},
      {"the thumbnail secret as bearer",
       {.method = "POST", .path = "/api/Phones", .host = h, .authorization = thumbsAsBearer},
       Verdict::kBadToken},
      {"short bearer",
       {.method = "POST", .path = "/api/Phones", .host = h, .authorization = "Bearer a"},
       Verdict::kBadToken},
      {"empty bearer",
       {.method = "POST", .path = "/api/Phones", .host = h, .authorization = "Bearer "},
       Verdict::kNoToken},
      {"thumbnail", {.method = "GET", .path = thumb, .host = h, .secFetchSite = "same-origin"}, Verdict::kThumb},
      {"thumbnail under the API's token", {.method = "GET", .path = tokenAsThumbs, .host = h}, Verdict::kBadToken},
      {"the secret and nothing after", {.method = "GET", .path = thumbsAlone, .host = h}, Verdict::kBadToken},
      {"thumbnail without a secret",
       {.method = "GET", .path = "/thumb/D/A", .host = h, .authorization = bearer},
       Verdict::kNoToken},
      {"thumbnail for another site",
       {.method = "GET", .path = thumb, .host = h, .secFetchSite = "cross-site"},
       Verdict::kCrossOrigin},
      {"any other path", {.method = "GET", .path = "/nothing", .host = h, .authorization = bearer}, Verdict::kNoToken},
      {"rebound name",
       {.method = "POST", .path = "/api/Phones", .host = "evil.example:4000", .authorization = bearer},
       Verdict::kForeignHost},
      {"rebound name, the page",
       {.method = "GET", .path = "/", .builtFile = true, .host = "evil.example:4000"},
       Verdict::kForeignHost},
      {"localhost", {.method = "GET", .path = "/", .builtFile = true, .host = "localhost:4000"}, Verdict::kForeignHost},
      {"other port in Host",
       {.method = "GET", .path = "/", .builtFile = true, .host = "127.0.0.1:4001"},
       Verdict::kForeignHost},
      {"no Host", {.method = "GET", .path = "/", .builtFile = true}, Verdict::kForeignHost},
      {"own origin",
       {.method = "POST",
        .path = "/api/Phones",
        .host = h,
        .origin = "http://127.0.0.1:4000",
        .secFetchSite = "same-origin",
        .authorization = bearer},
       Verdict::kApi},
      {"foreign origin",
       {.method = "POST", .path = "/api/Phones", .host = h, .origin = "http://evil.example", .authorization = bearer},
       Verdict::kCrossOrigin},
      {"another loopback port",
       {.method = "POST",
        .path = "/api/Phones",
        .host = h,
        .origin = "http://127.0.0.1:9999",
        .secFetchSite = "same-site",
        .authorization = bearer},
       Verdict::kCrossOrigin},
      {"null origin",
       {.method = "POST", .path = "/api/Phones", .host = h, .origin = "null", .authorization = bearer},
       Verdict::kCrossOrigin},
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
  EXPECT_EQ(Judge(config, r), Verdict::kApi);
}

// The result keeps its leading slash. A secret one byte short, or the API's token in its place,
// yields nothing.
TEST(ThumbPathOf, WhatFollowsTheSecret) {
  GuardConfig config = testConfig();
  EXPECT_EQ(ThumbPathOf(config, "/t/" + kThumbs + "/thumb/D/a%2Fb"), "/thumb/D/a%2Fb");
  EXPECT_EQ(ThumbPathOf(config, "/t/" + kThumbs + "/"), "/");
  EXPECT_EQ(ThumbPathOf(config, "/t/" + kToken + "/thumb/D/A"), "");
  EXPECT_EQ(ThumbPathOf(config, "/t/" + kThumbs.substr(1) + "/thumb/D/A"), "");
  EXPECT_EQ(ThumbPathOf(config, "/thumb/D/A"), "");
}

TEST(SameSecret, EqualOnlyWhenEqual) {
  EXPECT_TRUE(SameSecret(kToken, kToken));
  EXPECT_FALSE(SameSecret(kToken, kOther));
  EXPECT_FALSE(SameSecret(kToken, kToken.substr(1)));
  // Empty inputs compare unequal, even to each other.
  EXPECT_FALSE(SameSecret("", ""));
}

}  // namespace
}  // namespace qk::web
