// One HTTP/1.1 request read from a client that may be hostile. Every limit is
// checked as the bytes arrive, before anything is done for the request, and
// nothing beyond them is ever kept: a request line or header without a line
// end, a flood of headers or an oversized body is refused after at most the
// limit's bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qk::web {

struct RequestLimits {
  size_t line = 8 * 1024;   // the request line with its line end
  size_t head = 32 * 1024;  // the request line and every header, up to the empty line
  size_t headers = 64;      // header fields
  size_t body = 8u << 20;   // a Start of 50,000 identifiers of 128 characters fits
};

class RequestReader {
 public:
  enum class State {
    kNeedMore,  // the request is not whole yet
    kComplete,  // Request() holds it, head and body
    kRefused,   // Refusal() says why; the connection is of no further use
  };

  explicit RequestReader(RequestLimits limits = {}) : limits_(limits) {}

  // Takes the next bytes from the client; those beyond a complete request
  // are kept for the next one.
  State Feed(std::string_view bytes);
  State Current() const { return state_; }

  // The most bytes worth reading now: the rest of the head's allowance, or
  // of the declared body. At least 1 while more is needed.
  size_t Room() const;
  // Whether any byte of the current request has come.
  bool Started() const { return !buf_.empty(); }
  // The status that tells the client why: 400, 413, 414, 431 or 501.
  int Refusal() const { return refusal_; }
  // Whether the head has come whole; the body may still be on its way.
  bool HeadComplete() const { return headEnd_ != 0; }
  // The body's declared length, once the head is complete.
  size_t BodyLength() const { return body_; }
  // The whole request, once complete.
  std::string_view Request() const { return std::string_view(buf_).substr(0, headEnd_ + body_); }
  // Drops the complete request and starts on whatever came after it.
  State Next();

 private:
  State refuse(int status);
  State scan();
  State line(std::string_view text);

  RequestLimits limits_;
  std::string buf_;
  State state_ = State::kNeedMore;
  int refusal_ = 0;
  size_t scanned_ = 0;    // bytes of buf_ looked at for line ends
  size_t lineStart_ = 0;  // where the line being read begins
  size_t lines_ = 0;      // complete lines of the head so far
  size_t headEnd_ = 0;    // the head's length once it is complete, else 0
  size_t body_ = 0;
  bool sawLength_ = false;
};

}  // namespace qk::web
