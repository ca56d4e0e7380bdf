// A phone whose listing never ends: its cursor repeats, or its pages go on
// past any real library.
#include "support/session_fixture.h"

namespace qk::session::testing {
namespace {

class HostileListing : public SessionTest {
 protected:
  // The simulator with n items, paired and opened, not listed; the session
  // asks for pages of one item and gives up after maxPages of them.
  void ready(int items, int64_t maxPages) {
    ASSERT_NO_FATAL_FAILURE(startSim({"--sample", std::to_string(items), "--seed", "1"}));
    Options opts;
    opts.pageSize = 1;
    opts.maxPages = maxPages;
    makeSession(opts);
    auto added = session_->AddAddress(Background(), sim_->Addr());
    ASSERT_TRUE(added) << added.error().Text();
    auto paired = session_->Pair(Background(), added->key, kSimCode);
    ASSERT_TRUE(paired) << paired.error().Text();
    id_ = paired->id;
    auto opened = session_->Open(Background(), id_);
    ASSERT_TRUE(opened) << opened.error().Text();
  }
};

TEST_F(HostileListing, ACursorThatDoesNotAdvanceEndsTheListing) {
  struct Case {
    const char* what;
    std::string page;  // every page of the listing
    std::string detail;
  };
  const Case cases[] = {
      {"the same cursor on every page", R"({"assets":[],"next":"abc"})",
       "the phone's listing does not advance: page 2 names the cursor \"abc\" of an earlier page"},
      {"the first page's cursor", R"({"assets":[],"next":""})",
       "the phone's listing does not advance: page 1 names the cursor \"\" of an earlier page"},
  };
  ASSERT_NO_FATAL_FAILURE(ready(3, 100));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fault({{"status", {{"path", "/v1/assets"}, {"status", 200}, {"body", c.page}}}});
    resetSeen();
    // Generous: a listing that never ends runs out of it instead.
    auto [ctx, cancel] = WithTimeout(Background(), 120s);
    auto listed = session_->Library(ctx, id_);
    cancel();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().Text(), "unreachable");
    ASSERT_TRUE(listed.error().Cause());
    EXPECT_EQ(listed.error().Cause()->Text(), c.detail);
    EXPECT_LE(requests("/v1/assets"), 2u);
  }
}

TEST_F(HostileListing, PagesEndWithinTheLimit) {
  struct Case {
    int items;  // one per page
    bool listed;
  };
  for (const Case c : {Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(c.items);
    ASSERT_NO_FATAL_FAILURE(ready(c.items, 3));
    auto listed = session_->Library(Background(), id_);
    EXPECT_EQ(requests("/v1/assets"), 3u);
    if (c.listed) {
      ASSERT_TRUE(listed) << listed.error().Text();
      EXPECT_EQ(listed->size(), 3u);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().Text(), "unreachable");
      EXPECT_EQ(listed.error().Cause()->Text(), "the phone's listing goes on past 3 pages of 1 assets");
      // Nothing of a refused listing is kept.
      EXPECT_EQ(session_->Summary(id_)->notSafe, std::nullopt);
    }
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace qk::session::testing
