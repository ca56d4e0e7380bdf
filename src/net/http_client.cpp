#include "net/http_client.h"

namespace qk::net {
namespace detail {
class Pool {
 public:
  ClientOptions opts;
};
class Transfer {};
}  // namespace detail

VerifyFunc ObserveOnly(std::function<void(std::span<const uint8_t>)> seen) {
  return [seen = std::move(seen)](std::span<const uint8_t> der) -> Result<void> {
    if (der.empty()) return Fail(ErrNoCertificate);
    seen(der);
    return {};
  };
}

std::optional<std::string_view> Headers::Find(std::string_view) const { return std::nullopt; }
std::vector<std::string_view> Headers::Values(std::string_view) const { return {}; }

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;
Result<size_t> Response::Read(const Context&, std::span<uint8_t>) { return Fail(ErrClosed); }
Result<size_t> Response::Read(const Context& ctx, std::span<char> b) {
  return Read(ctx, std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()));
}
Result<size_t> Response::Read(const Context& ctx, std::span<std::byte> b) {
  return Read(ctx, std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()));
}
Result<size_t> Response::Read(std::span<uint8_t> b) { return Read(Background(), b); }
Result<std::string> Response::ReadUpTo(const Context&, size_t) { return Fail(ErrClosed); }
void Response::Close() {}

Client::Client(ClientOptions opts) : pool_(std::make_shared<detail::Pool>()) { pool_->opts = std::move(opts); }
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;
Result<Response> Client::Do(const Context&, const Request& req) {
  return Fail(Errorf("{} {}: not implemented yet", req.method, req.url));
}
Result<Response> Client::Get(const Context& ctx, std::string url) {
  Request r;
  r.url = std::move(url);
  return Do(ctx, r);
}
void Client::CloseIdle() {}
const ClientOptions& Client::Options() const { return pool_->opts; }

}  // namespace qk::net
