#pragma once
// Follows the StatusNotifierWatcher of a session bus for one item: registers the
// item with every watcher that appears and knows whether a host shows it.
//
// The icon is shown while both hold: the current watcher accepted the item's
// registration, and its IsStatusNotifierHostRegistered property is true. The
// property is read again whenever the watcher says a host came or went
// (StatusNotifierHostRegistered / StatusNotifierHostUnregistered, or a
// PropertiesChanged of the property); a watcher that goes away (its name loses
// its owner) takes the icon with it, and a new one gets the item again.
// A property that cannot be read counts as no host.

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace shell::plugins {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

class WatcherLink : public std::enable_shared_from_this<WatcherLink> {
 public:
  // On the thread whose main context handles the bus's calls (the main thread).
  static std::shared_ptr<WatcherLink> start(GDBusConnection* bus, std::string item_name);
  ~WatcherLink();
  WatcherLink(const WatcherLink&) = delete;
  WatcherLink& operator=(const WatcherLink&) = delete;

  // From any thread.
  bool shown() const { return shown_.load(); }

  // The two facts the answer is made of (the decision, for tests).
  static bool shown_when(bool item_registered, bool host_registered) { return item_registered && host_registered; }

 private:
  WatcherLink(GDBusConnection* bus, std::string item_name);
  void subscribe();
  void appeared();
  void vanished();
  void read_host_property();
  void update();
  // An asynchronous call to the watcher; `on_reply` gets the reply (null on an
  // error) only while the same watcher is still the one this link follows.
  void call(const char* interface, const char* method, GVariant* params, const char* reply_type,
            std::function<void(WatcherLink&, GVariant*)> on_reply);

  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                             gpointer self);

  GDBusConnection* bus_;
  std::string item_name_;
  guint watch_id_ = 0;
  guint subscriptions_[3] = {0, 0, 0};
  // Main thread only.
  uint64_t generation_ = 0;
  bool item_registered_ = false;
  bool host_registered_ = false;
  std::atomic<bool> shown_{false};
};

}  // namespace shell::plugins
