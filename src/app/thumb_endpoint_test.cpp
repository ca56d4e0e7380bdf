/*
 * Drives ThumbAnswer with a recording source. Each table case expects one of two outcomes. In the
 * first, the source is asked with the exact decoded identifiers and px, and a 200 streams its
 * bytes. In the second, the source is never called and the exact plain 404 comes back. A second
 * test checks that a failing source, a null source and an empty source all give 404.
 */
#include "app/thumb_endpoint.h"

#include "support/test_stream.h"

#include <gtest/gtest.h>

namespace qk::app {
namespace {

using testing::BytesStream;

// The arguments the fake source received.
struct Asked {
  std::string device, asset;
  int64_t px = 0;
};

TEST(ThumbAnswer, AddressesAndSizes) {
  struct Case {
    std::string path, query;
    bool asks;  // the session is asked at all
    Asked want;
  };
  // Zero and negative sizes reach the source unchanged, and "%32%35%36" decodes to 256 before it
  // is read.
  const Case cases[] = {
      {"/thumb/D/A", "px=256", true, {"D", "A", 256}},
      {"/thumb/D/A", "", true, {"D", "A", kDefaultThumbPx}},
      {"/thumb/D/A", "px=abc", true, {"D", "A", kDefaultThumbPx}},
      {"/thumb/D/A", "px=0", true, {"D", "A", 0}},
      {"/thumb/D/A", "px=-5", true, {"D", "A", -5}},
      {"/thumb/D/A", "other=1&px=64", true, {"D", "A", 64}},
      {"/thumb/D/A", "px=12x", true, {"D", "A", kDefaultThumbPx}},
      {"/thumb/dev%20one/a%2Bb", "px=%32%35%36", true, {"dev one", "a+b", 256}},
      {"/thumb//A", "", true, {"", "A", kDefaultThumbPx}},
      {"/thumb/D", "", false, {}},
      {"/thumb/D/A/B", "", false, {}},
      {"/thumbs/D/A", "", false, {}},
      {"/thumb/D/a%2Fb", "", false, {}},  // the encoded slash splits
      {"/thumb/D/A%zz", "", false, {}},   // a broken escape
      {"/index.html", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    // Fresh for each case; it is filled through the lambda's reference capture only when the
    // source is called.
    std::optional<Asked> asked;
    ThumbSource source = [&](const Context&, const std::string& d, const std::string& a,
                             int64_t px) -> Result<std::unique_ptr<ByteStream>> {
      asked = Asked{d, a, px};
      return std::make_unique<BytesStream>("jpeg bytes");
    };
    HttpAnswer answer = ThumbAnswer(Background(), c.path, c.query, &source);
    // ASSERT, so asked is dereferenced below only when it holds a value.
    ASSERT_EQ(asked.has_value(), c.asks);
    if (!c.asks) {
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.body, "404 page not found\n");
      EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff");
      continue;
    }
    EXPECT_EQ(asked->device, c.want.device);
    EXPECT_EQ(asked->asset, c.want.asset);
    EXPECT_EQ(asked->px, c.want.px);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("Content-Type"), "image/jpeg");
    EXPECT_EQ(answer.Header("Cache-Control"), "private, max-age=3600");
    ASSERT_TRUE(answer.stream);
    char buf[64];
    // The source's "jpeg bytes" is 10 bytes, all of which fit the 64-byte buffer in one Read.
    EXPECT_EQ(answer.stream->Read(buf).value(), 10u);
  }
}

TEST(ThumbAnswer, FailuresAndNoSessionAre404) {
  ThumbSource failing = [](const Context&, const std::string&, const std::string&,
                           int64_t) -> Result<std::unique_ptr<ByteStream>> { return Fail(NewError("not_found")); };
  EXPECT_EQ(ThumbAnswer(Background(), "/thumb/D/A", "", &failing).status, 404);
  EXPECT_EQ(ThumbAnswer(Background(), "/thumb/D/A", "", nullptr).status, 404);
  // A default-constructed ThumbSource holds no function.
  ThumbSource empty;
  EXPECT_EQ(ThumbAnswer(Background(), "/thumb/D/A", "", &empty).status, 404);
}

}  // namespace
}  // namespace qk::app
