#include "net/dial.h"

#include <unistd.h>

namespace qk::net {

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Fd> DialTCP(const Context&, std::string_view host, uint16_t port, const DialOptions&) {
  return Fail(Errorf("dial {}: not implemented yet", JoinHostPort(host, port)));
}

Result<Fd> DialTCPAddr(const Context& ctx, std::string_view address, const DialOptions& opts) {
  auto [host, port] = QK_TRY(SplitHostPort(address));
  return DialTCP(ctx, host, port, opts);
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  return Fail(Errorf("address {}: not implemented yet", address));
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace qk::net
