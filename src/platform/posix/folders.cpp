/*
 * Finds the user's home, configuration, data and pictures folders. HomeDir prefers a non-empty
 * HOME and otherwise asks the password database for the current user. The other three use an
 * absolute XDG variable, or GLib's pictures folder, when one is set, and otherwise a fixed name
 * under the home folder.
 */
#include "platform/folders.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/sys_error.h"

namespace qk::platform {

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report; 16384 bytes is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r reports its error as the return value, not through errno.
  if (rc != 0) return Fail(SysErr("getpwuid", "", rc));
  // An unknown user leaves found null while rc is 0; that case, or an empty home field, is
  // reported as ENOENT.
  if (!found || !pw.pw_dir || !*pw.pw_dir) return Fail(SysErr("getpwuid", "", ENOENT));
  return std::string(pw.pw_dir);
}

Result<std::string> ConfigDir() {
  // A relative XDG_CONFIG_HOME is invalid and is ignored, as the XDG rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::string(xdg);
  std::string home = QK_TRY(HomeDir());
  // HomeDir never returns an empty string, so back() is valid; the separator is added only when
  // missing: "/home/a" gives "/home/a/.config", and "/" gives "/.config".
  if (home.back() != '/') home += '/';
  return home + ".config";
}

Result<std::string> DataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::string(xdg);
  std::string home = QK_TRY(HomeDir());
  if (home.back() != '/') home += '/';
  return home + ".local/share";
}

Result<std::string> PicturesDir() {
  // GLib reads the user's directories once per process, as every program of
  // the desktop does.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES); dir && *dir) return std::string(dir);
  std::string home = QK_TRY(HomeDir());
  if (home.back() != '/') home += '/';
  return home + "Pictures";
}

}  // namespace qk::platform
