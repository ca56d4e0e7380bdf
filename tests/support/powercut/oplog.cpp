/*
 * Parses the binary operation log into Op records by reading the whole file into memory and
 * walking it with a cursor. take throws on a short read, so a damaged or cut-off log ends the
 * test. Paths of non-mark records are made relative to root, while a mark's text stays unchanged.
 */
#include "support/powercut/oplog.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qk::transfer::powercut {

std::vector<Op> ReadOpLog(const std::string& file, const std::string& root) {
  std::ifstream in(file, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  size_t at = 0;
  auto take = [&](void* out, size_t n) {
    // The check is written as a subtraction so that at plus n cannot overflow; at never passes
    // raw.size().
    if (raw.size() - at < n) throw std::runtime_error("the operation log " + file + " is cut short");
    std::memcpy(out, raw.data() + at, n);
    at += n;
  };
  auto text = [&] {
    uint32_t n = 0;
    take(&n, 4);
    std::string s(n, '\0');
    take(s.data(), n);
    return s;
  };
  auto relative = [&](std::string p) {
    // The root itself and an empty path both become "".
    if (p.empty() || p == root) return std::string();
    if (p.starts_with(root + "/")) return p.substr(root.size() + 1);
    return p;  // outside the root (one side of a rename into it)
  };
  std::vector<Op> ops;
  while (at < raw.size()) {
    Op op;
    uint8_t kind = 0;
    take(&kind, 1);
    op.kind = static_cast<OpKind>(kind);
    op.path = text();
    op.path2 = text();
    take(&op.off, 8);
    op.data = text();
    if (op.kind != OpKind::kMark) {
      op.path = relative(op.path);
      op.path2 = relative(op.path2);
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace qk::transfer::powercut
