/*
 * Tests RequestReader, which takes a request's bytes in pieces and answers whether it needs more,
 * holds a whole request, or refused it with an HTTP status. A table of inputs goes through readAll
 * twice, once whole and once a byte at a time, and must end the same way both times. The other
 * tests check that Room() shrinks to exactly the body still owed, that bytes past one request wait
 * for Next(), and that a refusal is final.
 */
#include "shell/web/request_reader.h"

#include <gtest/gtest.h>

namespace qk::web {
namespace {

using State = RequestReader::State;

// Small limits, so every refusal is reached with a few bytes.
constexpr RequestLimits kLimits{.line = 40, .head = 120, .headers = 3, .body = 10};

// The state readAll stopped in, the status the reader gave, and the request text, which stays
// empty unless the state is kComplete.
struct Outcome {
  State state;
  int refusal;
  std::string request;
};

// Feeds pieces until the reader leaves kNeedMore or the bytes run out. Each piece is capped by
// Room(), so a 28-byte GET fed with a piece size of 1000 goes in as one piece of 28.
Outcome readAll(std::string_view bytes, size_t piece) {
  RequestReader r(kLimits);
  State s = State::kNeedMore;
  while (!bytes.empty() && s == State::kNeedMore) {
    size_t n = std::min({piece, bytes.size(), r.Room()});
    // A size of 0 would remove nothing from bytes, so the loop would make no progress.
    EXPECT_GT(n, 0u);
    s = r.Feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  // Request() is read only on completion, so the other states compare as empty text.
  return {s, r.Refusal(), s == State::kComplete ? std::string(r.Request()) : std::string()};
}

TEST(RequestReader, LimitsAndFormTable) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    State want;
    int refusal;
  };
  // The small limits decide the status. Forty a's after "GET /" pass the 40-byte line limit, so
  // the control-character case expects 414, not 400. A length too large for any number expects
  // 413, not 400.
  const Case cases[] = {
      {"a whole GET", get, State::kComplete, 0},
      {"a POST with its body", "POST /api/X HTTP/1.1\r\nContent-Length: 3\r\n\r\n[1]", State::kComplete, 0},
      {"an empty body", "POST / HTTP/1.1\r\ncontent-length: 0\r\n\r\n", State::kComplete, 0},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", State::kComplete, 0},
      {"the head cut short", "GET /a HTTP/1.1\r\nHost: h\r\n", State::kNeedMore, 0},
      {"the body cut short", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n[1]", State::kNeedMore, 0},
      {"a request line without end", std::string(200, 'a'), State::kRefused, 414},
      {"a request line too long", "GET /" + std::string(40, 'a') + " HTTP/1.1\r\n\r\n", State::kRefused, 414},
      {"a control character past the line's limit", "GET /" + std::string(60, 'a') + "\x01 HTTP/1.1\r\n\r\n",
       State::kRefused, 414},
      {"a header without end", "GET / HTTP/1.1\r\nX: " + std::string(200, 'a'), State::kRefused, 431},
      {"too many headers", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", State::kRefused, 431},
      {"a body over the limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", State::kRefused, 413},
      {"a length beyond any number", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       State::kRefused, 413},
      {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", State::kRefused, 501},
      {"two lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       State::kRefused, 400},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", State::kRefused, 400},
      {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", State::kRefused, 400},
      {"a lone LF", "GET / HTTP/1.1\nHost: h\n\n", State::kRefused, 400},
      {"a lone CR", "GET / HTTP/1.1\rHost: h\r\n\r\n", State::kRefused, 400},
      {"a NUL in a header", "GET / HTTP/1.1\r\nX: a" + std::string(1, '\0') + "b\r\n\r\n", State::kRefused, 400},
      {"a space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", State::kRefused, 400},
      {"a folded header", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", State::kRefused, 400},
      {"another version", "GET / HTTP/2.0\r\n\r\n", State::kRefused, 400},
      {"no target", "GET  HTTP/1.1\r\n\r\n", State::kRefused, 400},
      {"a request line of two words", "GET /\r\n\r\n", State::kRefused, 400},
      {"an empty first line", "\r\nGET / HTTP/1.1\r\n\r\n", State::kRefused, 400},
  };
  // Piece sizes of 1000 and 1 cover both a single Feed and a split at every byte.
  for (const Case& c : cases) {
    // The same outcome whether the bytes come at once or one by one.
    for (size_t piece : {size_t(1000), size_t(1)}) {
      Outcome got = readAll(c.bytes, piece);
      EXPECT_EQ(got.state, c.want) << c.what << ", pieces of " << piece;
      EXPECT_EQ(got.refusal, c.refusal) << c.what << ", pieces of " << piece;
    }
  }
}

// Before anything is fed, Room() is the head limit of 120. Once the head is done, Room() equals
// the 4 bytes of body still owed, then 2, then 0.
TEST(RequestReader, NeverAsksForMoreThanTheLimitsAllow) {
  RequestReader r(kLimits);
  EXPECT_EQ(r.Room(), kLimits.head);
  EXPECT_FALSE(r.Started());
  ASSERT_EQ(r.Feed("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n"), State::kNeedMore);
  EXPECT_TRUE(r.Started());
  EXPECT_TRUE(r.HeadComplete());
  EXPECT_EQ(r.BodyLength(), 4u);
  EXPECT_EQ(r.Room(), 4u);  // the body, and not one byte of what may follow
  ASSERT_EQ(r.Feed("ab"), State::kNeedMore);
  EXPECT_EQ(r.Room(), 2u);
  ASSERT_EQ(r.Feed("cd"), State::kComplete);
  EXPECT_EQ(r.Room(), 0u);
  EXPECT_EQ(r.Request(), "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd");
}

// One Feed holds two whole requests and part of a third. Request() shows only the first, and each
// Next() moves on to the next request from the held bytes.
TEST(RequestReader, BytesOfTheNextRequestWaitForIt) {
  RequestReader r(kLimits);
  ASSERT_EQ(r.Feed("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HT"), State::kComplete);
  EXPECT_EQ(r.Request(), "GET /1 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(r.Next(), State::kComplete);
  EXPECT_EQ(r.Request(), "GET /2 HTTP/1.1\r\n\r\n");
  // The partial third request leaves the reader in kNeedMore, yet Started() is true because it has
  // some bytes.
  ASSERT_EQ(r.Next(), State::kNeedMore);
  EXPECT_TRUE(r.Started());
  ASSERT_EQ(r.Feed("TP/1.1\r\n\r\n"), State::kComplete);
  EXPECT_EQ(r.Request(), "GET /3 HTTP/1.1\r\n\r\n");
  // With no bytes left after the third request, Started() goes back to false.
  ASSERT_EQ(r.Next(), State::kNeedMore);
  EXPECT_FALSE(r.Started());

  // A refusal drops everything: nothing more is read.
  ASSERT_EQ(r.Feed("GET / HTTP/1.1\n"), State::kRefused);
  // After a refusal, well-formed bytes, Next() and Room() all keep reporting that nothing more is
  // taken.
  EXPECT_EQ(r.Feed("GET / HTTP/1.1\r\n\r\n"), State::kRefused);
  EXPECT_EQ(r.Next(), State::kRefused);
  EXPECT_EQ(r.Room(), 0u);
}

}  // namespace
}  // namespace qk::web
