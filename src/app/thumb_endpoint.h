// Thumbnail addresses: "/thumb/<device>/<asset>?px=<size>", each identifier
// percent-encoded. Every request gets an answer: the image streamed, or a 404
// that tells nothing of why.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/http_answer.h"
#include "base/context.h"
#include "base/result.h"

namespace qk::app {

// Where thumbnails come from: the session's Thumb.
using ThumbSource = std::function<Result<std::unique_ptr<ByteStream>>(const Context& ctx, const std::string& device,
                                                                      const std::string& asset, int64_t px)>;

// The size asked for when px is missing or unreadable.
inline constexpr int64_t kDefaultThumbPx = 200;

// Answers one request. path is the request's path as sent (still
// percent-encoded, without the query); query is the raw query text, without
// the '?'. A null source (no session) answers 404 for everything.
HttpAnswer ThumbAnswer(const Context& ctx, std::string_view path, std::string_view query, const ThumbSource* source);

// The plain 404 answer.
HttpAnswer NotFoundAnswer();

// Percent-decoding of a path or query piece; nullopt for a broken escape. In
// a query, '+' stands for a space.
std::optional<std::string> PercentDecode(std::string_view text, bool query = false);

}  // namespace qk::app
