// List and Connect against the real usbmuxd daemon of the system's package,
// run in a mount namespace of its own with a private /run, so that it never
// meets a daemon of the machine and needs no USB bus: it lists no devices and
// refuses a Connect to a device that is not there.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "usbmux/internal/requests.h"
#include "usbmux/test_dial.h"
#include "usbmux/usbmux.h"

extern char** environ;

namespace qk::usbmux {
namespace {

using namespace std::chrono_literals;
using testing::UseDial;
namespace fs = std::filesystem;

constexpr const char* kDaemon = "/usr/sbin/usbmuxd";

class Usbmuxd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kDaemon)) GTEST_SKIP() << kDaemon << " is not installed (scripts/deps.sh installs usbmuxd)";
    dir_ = sandbox_.Root().string();
    std::string log = dir_ + "/usbmuxd.log";
    // A fresh tmpfs over /run (and over /var/run where that is no link to it)
    // in a new mount namespace; the daemon stays in the foreground.
    std::vector<std::string> argv = {"/usr/bin/unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     "mount -t tmpfs -o mode=0755 tmpfs /run && "
                                     "{ [ -L /var/run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run; } && "
                                     "exec " +
                                         std::string(kDaemon) + " --foreground --verbose"};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "cannot start unshare";

    // The daemon's socket as seen from here: through its own root, with the
    // /var/run link (to /run on most systems) resolved first, since a link
    // read through /proc/PID/root would lead back to this namespace's /run.
    socket_ = fmt::format("/proc/{}/root{}/usbmuxd", pid_, fs::weakly_canonical("/var/run").string());
    for (int i = 0; i < 200; i++) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        GTEST_SKIP() << "usbmuxd could not run in a mount namespace of its own here: " << daemonLog();
      }
      if (fs::exists(socket_)) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "usbmuxd made no socket within 10 s";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // What the daemon said may tell why the test failed.
    if (HasFailure()) std::fprintf(stderr, "usbmuxd's log:\n%s\n", daemonLog().c_str());
  }

  std::string daemonLog() const {
    std::ifstream in(dir_ + "/usbmuxd.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  DialFunc dial() const {
    DialOptions opts;
    opts.socketPath = socket_;
    opts.tcpAddress.clear();
    return [opts](const Context& ctx) { return DefaultDial(ctx, opts); };
  }

  test::Sandbox sandbox_{"usbmuxd"};
  pid_t pid_ = -1;
  std::string dir_, socket_;
};

TEST_F(Usbmuxd, ListsNoDevices) {
  UseDial use(dial());
  auto [ctx, stop] = WithTimeout(Background(), 10s);
  auto devices = List(ctx);
  ASSERT_TRUE(devices) << devices.error().Text();
  EXPECT_TRUE(devices->empty());
}

TEST_F(Usbmuxd, ConnectFindsNoSuchIPhone) {
  UseDial use(dial());
  auto [ctx, stop] = WithTimeout(Background(), 10s);
  auto conn = Connect(ctx, "00008030-001A2B3C4D5E802E", 41820);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrNotAttached)) << conn.error().Text();
}

TEST_F(Usbmuxd, RefusesAConnectToADeviceThatIsNotThere) {
  // The Connect request itself, for a device number the daemon never gave:
  // its result code comes back as the ResultError.
  auto [ctx, stop] = WithTimeout(Background(), 10s);
  auto conn = ConnectDevice(ctx, dial(), 7, 41820);
  ASSERT_FALSE(conn);
  const auto* refused = As<ResultError>(conn.error());
  ASSERT_NE(refused, nullptr) << conn.error().Text();
  EXPECT_EQ(refused->number, 2);  // the daemon's "bad device"
  EXPECT_EQ(conn.error().Text(), "usbmux: the iPhone went away");
}

}  // namespace
}  // namespace qk::usbmux
