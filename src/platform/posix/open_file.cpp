#include "platform/open_file.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "platform/sys_error.h"

extern char** environ;

namespace qk::platform {

Result<void> OpenWithDefaultApp(const std::string& path, const OpenFileOptions& opts) {
  if (opts.launcher.empty()) return Fail(SysErr("open with", path, EINVAL));
  if (path.empty() || path.find('\0') != std::string::npos) return Fail(SysErr("open with", path, EINVAL));
  // An absolute path never begins with '-', so no launcher takes it for an
  // option.
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).string();
  if (ec) return Fail(SysErr("open with", path, ec.value()));

  std::vector<std::string> args = opts.launcher;
  args.push_back(absolute);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The viewer gets no terminal input and nothing of this program's output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a Ctrl-C meant for this program spares the viewer.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(SysErr("start", opts.launcher.front(), rc));

  // The launcher may stay until the viewer closes; reap it without waiting.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace qk::platform
