#include "platform/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>

namespace qk::platform {
namespace {

// A call that the login manager does not answer within this is given up:
// the work it was meant to cover goes on regardless.
constexpr int kCallLimitMs = 5000;

// logind's lock, shared by every hold of the process: taken with the first,
// given back (its descriptor closed) with the last.
struct Lock {
  std::mutex mu;
  int holds = 0;
  int fd = -1;
};

Lock& sleepLock() {
  static Lock lock;
  return lock;
}

// The descriptor of a new lock against idle and sleep, or -1 when the
// system bus or its login manager is not there.
int takeLock() {
  // A connection of its own, not GLib's shared one: that one ends the
  // whole process when the bus goes away (a restarted system bus).
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus =
      address ? g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err) : nullptr;
  g_free(address);
  if (!bus) {
    g_clear_error(&err);
    return -1;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle:sleep", "Quaylark", "Moving photos from a phone", "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &fds, nullptr, &err);
  int fd = -1;
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds) fd = g_unix_fd_list_get(fds, index, nullptr);  // a descriptor of our own
    g_variant_unref(reply);
  }
  g_clear_error(&err);
  if (fds) g_object_unref(fds);
  // The lock lives in the descriptor, not in the connection.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return fd;
}

}  // namespace

KeepAwake::KeepAwake() {
  Lock& l = sleepLock();
  std::lock_guard lock(l.mu);
  if (l.holds++ == 0) l.fd = takeLock();
}

KeepAwake::~KeepAwake() {
  Lock& l = sleepLock();
  std::lock_guard lock(l.mu);
  if (--l.holds == 0 && l.fd >= 0) {
    ::close(l.fd);
    l.fd = -1;
  }
}

}  // namespace qk::platform
