/*
 * Tests KeepAwake against a fake login manager on a private message bus. PrivateBus starts a
 * dbus-daemon on a socket in a per-process temporary folder and takes its address from the
 * daemon's output, and the test points DBUS_SYSTEM_BUS_ADDRESS at it. FakeLogin serves Inhibit on
 * its own thread and main loop. Each call gets the write end of a new pipe, and the fake keeps the
 * read end, which shows whether the caller has closed its descriptor. The bus must be running
 * before the fake registers and claims its name, and both must be ready before any KeepAwake is
 * made.
 */
#include "platform/keep_awake.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/scoped_env.h"

namespace qk::platform {
namespace {

// A bus of the test's own, standing in for the system bus.
class PrivateBus {
 public:
  // The process id in the folder name keeps concurrent test processes from sharing one socket.
  PrivateBus() : dir_(std::filesystem::temp_directory_path() / ("qk-keep-awake-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    daemon_.emplace("/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address",
                                                                     "--address=unix:path=" + (dir_ / "bus").string()});
    // --print-address makes the daemon print its address; the test treats an empty address as a
    // failed start.
    address_ = daemon_->Line();
  }
  ~PrivateBus() {
    daemon_->Stop();
    std::filesystem::remove_all(dir_);
  }
  const std::string& Address() const { return address_; }

 private:
  std::filesystem::path dir_;
  std::optional<test::ChildProcess> daemon_;
  std::string address_;
};

// The login manager's Inhibit on that bus, as logind answers it: the lock is
// one end of a pipe handed to the caller. The other end, kept here, reads the
// pipe's end once the caller has closed its descriptor: the lock is given
// back.
class FakeLogin {
 public:
  // Blocks until the serving thread has connected, registered and claimed the name, or failed.
  // Capturing the local promise by reference works only because started.get() waits for set_value
  // before the constructor returns.
  explicit FakeLogin(const std::string& address) : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { serve(address, ready); });
    ready_ = started.get();
  }
  ~FakeLogin() {
    // Quitting is posted to the loop's own context so it runs on the serving thread; the thread is
    // joined before the loop and context are freed.
    g_main_context_invoke(
        ctx_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    // Read ends are closed only after the serving thread has stopped, so no late call can add to
    // held_ meanwhile.
    for (int fd : held_) ::close(fd);
  }
  bool Ready() const { return ready_; }

  struct Call {
    std::array<std::string, 4> args;  // what, who, why, mode
    int held = -1;                    // our end of the lock's pipe
  };
  std::vector<Call> Calls() {
    // calls_ is filled on the serving thread, so a copy is taken under the mutex.
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";

  void serve(const std::string& address, std::promise<bool>& ready) {
    // With ctx_ as the thread default, the connection made here dispatches its incoming calls to
    // this context, which is the loop run below.
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kXml, &err) : nullptr;
    // The vtable is static because GDBus keeps a pointer to it while the object stays registered;
    // only the method handler is set.
    static const GDBusInterfaceVTable kVtable = {&FakeLogin::onCall, nullptr, nullptr, {}};
    bool ok = node && g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &kVtable,
                                                        this, nullptr, &err) > 0;
    if (ok) {
      // Owning the name org.freedesktop.login1 on the private bus is what routes KeepAwake's calls
      // to this object; flags 0 asks for the name with no extra options.
      GVariant* owned =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
      ok = owned != nullptr;
      if (owned) g_variant_unref(owned);
    }
    if (err) ADD_FAILURE() << "fake login manager: " << err->message;
    g_clear_error(&err);
    // ready is set before the loop runs, so the constructor returns while this thread goes on
    // serving.
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(ctx_);
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     GDBusMethodInvocation* invocation, gpointer self) {
    auto* fake = static_cast<FakeLogin*>(self);
    Call call;
    const gchar* args[4];
    // "&s" borrows the strings from params without copying; they are copied into call.args before
    // params goes away.
    g_variant_get(params, "(&s&s&s&s)", &args[0], &args[1], &args[2], &args[3]);
    for (int i = 0; i < 4; ++i) call.args[i] = args[i];
    int ends[2];
    // O_CLOEXEC keeps both ends from being inherited by programs the process starts.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_FAILED, "pipe");
      return;
    }
    GUnixFDList* fds = g_unix_fd_list_new();
    gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
    ::close(ends[1]);  // the list holds its own copy until the answer is sent
    call.held = ends[0];
    {
      std::lock_guard lock(fake->mu_);
      fake->calls_.push_back(call);
      fake->held_.push_back(ends[0]);
    }
    // The variant carries the descriptor's index in fds, not the descriptor; the bus sends the
    // descriptor alongside.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
    g_object_unref(fds);
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  bool ready_ = false;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<int> held_;
};

// Whether the caller still holds the lock behind held: its end reads nothing
// yet. With wait, waits (up to a limit that only a hang reaches) for the end.
bool stillHeld(int held, bool wait) {
  pollfd p{held, POLLIN, 0};
  // With a timeout of 0, poll returns 0 when nothing is readable, meaning the lock is still held;
  // with wait it allows up to 60 seconds.
  if (::poll(&p, 1, wait ? 60'000 : 0) == 0) return true;
  char c;
  // A readable end holds data or end of file; only end of file, where read returns 0, counts as
  // the lock given back.
  return ::read(held, &c, 1) != 0;
}

// A nested hold must not call Inhibit again, and the lock must outlive the inner hold and end with
// the outer one; the next hold is a new first hold and asks again.
TEST(KeepAwake, HoldsTheLoginManagersLockAgainstIdleAndSleepUntilTheLastHoldEnds) {
  PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty()) << "the private bus did not start";
  // GDBus looks up the system bus through this variable, so KeepAwake's own connection reaches the
  // private bus.
  test::ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str());
  FakeLogin login(bus.Address());
  ASSERT_TRUE(login.Ready());

  int held = -1;
  {
    KeepAwake outer;
    // takeLock calls Inhibit synchronously in the constructor, and the fake records the call
    // before answering, so it is already counted here.
    auto calls = login.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], "idle:sleep");
    EXPECT_EQ(calls[0].args[1], "Quaylark");
    EXPECT_EQ(calls[0].args[3], "block");
    held = calls[0].held;
    {
      KeepAwake inner;
      EXPECT_EQ(login.Calls().size(), 1u) << "a nested hold asked for a second lock";
    }
    // No waiting: the lock must still be there the moment the inner hold ends.
    EXPECT_TRUE(stillHeld(held, false)) << "the inner hold's end gave the lock back";
  }
  // Here it waits; only a hang reaches the limit, and end of file proves that every copy of the
  // write end, the hold's included, is closed.
  EXPECT_FALSE(stillHeld(held, true)) << "the lock was not given back";

  // A later hold takes a new lock.
  {
    KeepAwake again;
    // A count of 2 shows that the last hold ending reset the shared state, so the next first hold
    // asked again.
    EXPECT_EQ(login.Calls().size(), 2u);
  }
}

}  // namespace
}  // namespace qk::platform
