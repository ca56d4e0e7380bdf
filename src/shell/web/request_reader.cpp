#include "shell/web/request_reader.h"

#include <algorithm>
#include <charconv>

namespace qk::web {

namespace {

// The characters of a method or a header name.
bool isToken(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool allTokens(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isToken); }

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RequestReader::State RequestReader::refuse(int status) {
  refusal_ = status;
  state_ = State::kRefused;
  // Nothing more is read for this connection: what came is dropped.
  std::string().swap(buf_);
  return state_;
}

size_t RequestReader::Room() const {
  if (state_ != State::kNeedMore) return 0;
  if (headEnd_ == 0) return limits_.head - buf_.size();
  return headEnd_ + body_ - buf_.size();
}

RequestReader::State RequestReader::Feed(std::string_view bytes) {
  if (state_ == State::kRefused) return state_;
  buf_.append(bytes);
  if (state_ == State::kComplete) return state_;  // the next request's first bytes
  if (headEnd_ == 0 && scan() == State::kRefused) return state_;
  if (headEnd_ != 0 && buf_.size() >= headEnd_ + body_) state_ = State::kComplete;
  return state_;
}

RequestReader::State RequestReader::Next() {
  if (state_ != State::kComplete) return state_;
  buf_.erase(0, headEnd_ + body_);
  std::string rest = std::move(buf_);
  *this = RequestReader(limits_);
  return Feed(rest);
}

RequestReader::State RequestReader::scan() {
  for (size_t i = scanned_; i < buf_.size() && headEnd_ == 0; ++i) {
    char c = buf_[i];
    bool afterCr = i > lineStart_ && buf_[i - 1] == '\r';
    // Only CR LF ends a line, and a CR nothing else: a lone LF or CR is how
    // requests get smuggled past a reader that splits lines differently.
    if (afterCr != (c == '\n')) return refuse(400);
    if (c == '\n') {
      if (line(std::string_view(buf_).substr(lineStart_, i - 1 - lineStart_)) == State::kRefused) return state_;
      lineStart_ = i + 1;
      if (headEnd_ == 0) ++lines_;
    } else if (c != '\r' && ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)) {
      return refuse(400);
    }
    scanned_ = i + 1;
    // Checked at every byte, so the verdict does not hang on how the bytes
    // were cut into pieces: past these, not even a line end would fit.
    if (headEnd_ == 0 && lines_ == 0 && scanned_ >= limits_.line) return refuse(414);
    if (headEnd_ == 0 && scanned_ >= limits_.head) return refuse(431);
  }
  return state_;
}

RequestReader::State RequestReader::line(std::string_view text) {
  if (lines_ == 0) {
    // METHOD SP TARGET SP HTTP/1.x
    if (text.size() + 2 > limits_.line) return refuse(414);
    size_t sp1 = text.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : text.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return refuse(400);
    std::string_view method = text.substr(0, sp1), target = text.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = text.substr(sp2 + 1);
    if (!allTokens(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
      return refuse(400);
    }
    if (std::any_of(target.begin(), target.end(), [](char c) { return c <= ' ' || c > '~'; })) return refuse(400);
    return state_;
  }
  if (text.empty()) {
    headEnd_ = lineStart_ + 2;
    return state_;
  }
  if (lines_ > limits_.headers) return refuse(431);
  size_t colon = text.find(':');
  // No space before the colon and no folded continuation lines: both are
  // read differently by different servers.
  if (colon == std::string_view::npos || !allTokens(text.substr(0, colon))) return refuse(400);
  std::string_view name = text.substr(0, colon), value = trim(text.substr(colon + 1));
  if (sameName(name, "Transfer-Encoding")) return refuse(501);  // bodies come with their length
  if (sameName(name, "Content-Length")) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || value.front() == '+' ||
        value.front() == '-') {
      return ec == std::errc::result_out_of_range ? refuse(413) : refuse(400);
    }
    if (sawLength_ && n != body_) return refuse(400);
    if (n > limits_.body) return refuse(413);
    sawLength_ = true;
    body_ = n;
  }
  return state_;
}

}  // namespace qk::web
