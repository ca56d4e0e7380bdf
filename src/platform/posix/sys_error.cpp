/*
 * Builds errors from errno-style codes, each carrying a SysError payload with the operation, path
 * and code, and classifies errors by that code. An error without the payload counts as code 0 and
 * matches none of the classifiers.
 */
#include "platform/sys_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qk::platform {

Error SysErr(std::string_view op, std::string_view path, int code) {
  // The text reads "op path: message", or "op: message" without a path; for example, "rename
  // /tmp/b: File exists".
  std::string text = path.empty() ? fmt::format("{}: {}", op, std::strerror(code))
                                  : fmt::format("{} {}: {}", op, path, std::strerror(code));
  return WithPayload(std::move(text), SysError{std::string(op), std::string(path), code});
}

Error LastSysErr(std::string_view op, std::string_view path) { return SysErr(op, path, errno); }

Error NotFolderErr(std::string_view op, std::string_view path) { return SysErr(op, path, ENOTDIR); }

namespace {
int codeOf(const Error& err) {
  const SysError* e = As<SysError>(err);
  return e ? e->code : 0;
}
}  // namespace

bool IsNoSpace(const Error& err) {
  int c = codeOf(err);
  // Running out of disk quota counts as running out of space.
  return c == ENOSPC || c == EDQUOT;
}

bool IsPathError(const Error& err) {
  switch (codeOf(err)) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case EACCES:
    case EPERM:
    case EISDIR:
    case EEXIST:
    case ELOOP:
    case EROFS:
    // EINVAL counts as a path error; RenameNoReplace uses it, for example, for a path containing a
    // NUL.
    case EINVAL:
      return true;
    default:
      return false;
  }
}

bool IsExist(const Error& err) { return codeOf(err) == EEXIST; }
bool IsNotExist(const Error& err) { return codeOf(err) == ENOENT; }

}  // namespace qk::platform
