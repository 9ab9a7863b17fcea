// Keep-awake over D-Bus inhibitor locks. The system and display requests map to
// logind's "sleep:idle" lock (a file descriptor held open) and the screen
// saver's inhibit cookie. A bus that is absent, or a service that does not
// answer within a second, simply means nothing is held.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/power.h"

namespace platform::power {
namespace {

// The calls run with the mutex held, so this also bounds how long one silent service makes other
// threads wait. It applies to each call by itself: a request that asks both services can wait for
// two of them.
constexpr int kCallTimeoutMs = 1000;
constexpr const char* kWho = "BrightTarn";
constexpr const char* kWhy = "streaming a game";

bool have_env(const char* name) {
  // A variable that is set but empty counts as absent.
  const char* v = std::getenv(name);
  return v && *v;
}

// Only a bus that is plainly there: no auto-launching of a session bus.
GDBusConnection* open_bus(GBusType type) {
  if (type == G_BUS_TYPE_SESSION && !have_env("DBUS_SESSION_BUS_ADDRESS")) return nullptr;
  if (type == G_BUS_TYPE_SYSTEM && !have_env("DBUS_SYSTEM_BUS_ADDRESS")) {
    // Without an address in the environment the system bus is looked for at its usual socket, so a
    // machine that lacks one is told apart by a stat instead of a failed connection.
    struct stat st {};
    if (stat("/run/dbus/system_bus_socket", &st) != 0) return nullptr;
  }
  GError* error = nullptr;
  // The caller owns a reference to the returned connection and must unref it. On failure the
  // result is null and the error text is dropped, so callers test the pointer alone.
  GDBusConnection* c = g_bus_get_sync(type, nullptr, &error);
  if (error) g_error_free(error);
  return c;
}

class DbusPower final : public Power {
 public:
  // Compares what the flags ask for with what is held and changes just the difference, so
  // repeating a request takes no second lock. On a fresh object, ES_CONTINUOUS with
  // ES_SYSTEM_REQUIRED returns ES_CONTINUOUS and takes the logind lock; a following plain
  // ES_CONTINUOUS closes it and returns the earlier flags.
  uint32_t SetThreadExecutionState(uint32_t flags) override {
    std::lock_guard lock(mutex_);
    uint32_t previous = state_;
    if (!(flags & ES_CONTINUOUS)) return previous;  // a one-off reset of idle timers: nothing to hold
    bool want_system = flags & ES_SYSTEM_REQUIRED;
    bool want_display = flags & ES_DISPLAY_REQUIRED;
    if (want_system && logind_fd_ < 0) take_logind();
    if (!want_system && logind_fd_ >= 0) {
      // Closing the descriptor is itself the release; logind needs no further call. The field goes
      // back to -1 so that a later pass cannot close a number the system has since given to
      // something else.
      close(logind_fd_);
      logind_fd_ = -1;
    }
    if (want_display && !cookie_) take_screensaver();
    if (!want_display && cookie_) release_screensaver();
    // The flags are stored even when no lock was obtained, so the returned state tells what was
    // asked for, not what is held. A lock that failed is tried again on the next continuous
    // request for it.
    state_ = flags;
    return previous;
  }

 private:
  void take_logind() {
    GDBusConnection* bus = open_bus(G_BUS_TYPE_SYSTEM);
    if (!bus) return;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", kWho, kWhy, "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (reply) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      // The "h" in the reply is an index into the descriptor list, not a descriptor. The list
      // hands out a duplicate that belongs to this object, which is why the list can be freed
      // below while the lock stays held.
      if (fds && index >= 0) logind_fd_ = g_unix_fd_list_get(fds, index, nullptr);
      g_variant_unref(reply);
    }
    if (fds) g_object_unref(fds);
    if (error) g_error_free(error);
    g_object_unref(bus);
  }

  void take_screensaver() {
    GDBusConnection* bus = open_bus(G_BUS_TYPE_SESSION);
    if (!bus) return;
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                    "org.freedesktop.ScreenSaver", "Inhibit", g_variant_new("(ss)", kWho, kWhy),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply) {
      guint32 cookie = 0;
      g_variant_get(reply, "(u)", &cookie);
      // Set only when a reply came. Being optional, it lets a cookie of 0 count as held.
      cookie_ = cookie;
      g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    g_object_unref(bus);
  }

  // Needs cookie_ to hold a value, as it is sent back to name the inhibit to end.
  void release_screensaver() {
    GDBusConnection* bus = open_bus(G_BUS_TYPE_SESSION);
    if (bus) {
      GError* error = nullptr;
      GVariant* reply =
          g_dbus_connection_call_sync(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                      "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", *cookie_),
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
      if (reply) g_variant_unref(reply);
      if (error) g_error_free(error);
      g_object_unref(bus);
    }
    // Forgotten whether or not the call got through, so the next display request asks for a new
    // cookie.
    cookie_.reset();
  }

  // Guards the three fields below; the private helpers rely on the caller holding it.
  std::mutex mutex_;
  uint32_t state_ = ES_CONTINUOUS;
  // -1 means no lock, since 0 is a valid descriptor.
  int logind_fd_ = -1;
  std::optional<uint32_t> cookie_;
};

}  // namespace

// One instance serves the whole process, so its callers share one state and one set of locks.
std::shared_ptr<Power> system_power() {
  static std::shared_ptr<Power> power = std::make_shared<DbusPower>();
  return power;
}

}  // namespace platform::power
