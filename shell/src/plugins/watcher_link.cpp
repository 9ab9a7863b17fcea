/*
 * Keeps one atomic answer, shown_, in step with the watcher's bus name and its host property. When
 * the name gains or loses an owner, the generation goes up and both flags are cleared; replies to
 * asynchronous calls then set the flags, and update() combines them into shown_. Signals carry no
 * state into the link, they only start another property read.
 */
#include "watcher_link.h"

namespace shell::plugins {

namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
constexpr int kCallTimeoutMs = 5000;

// Heap state for one call in flight. The weak pointer lets the link be destroyed before the reply
// comes, and generation records which watcher the call was meant for.
struct PendingCall {
  std::weak_ptr<WatcherLink> link;
  uint64_t generation;
  std::function<void(WatcherLink&, GVariant*)> on_reply;
};

}  // namespace

WatcherLink::WatcherLink(GDBusConnection* bus, std::string item_name)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), item_name_(std::move(item_name)) {}

// The shared_ptr must own the link before any call() runs, since weak_from_this() yields an empty
// pointer until then and every reply would be dropped.
std::shared_ptr<WatcherLink> WatcherLink::start(GDBusConnection* bus, std::string item_name) {
  std::shared_ptr<WatcherLink> link(new WatcherLink(bus, std::move(item_name)));
  link->subscribe();
  return link;
}

// The callbacks hold a raw `this`, so they are detached before the members go; the bus reference
// is released last because unsubscribing still uses it.
WatcherLink::~WatcherLink() {
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  for (guint id : subscriptions_)
    if (id) g_dbus_connection_signal_unsubscribe(bus_, id);
  g_object_unref(bus_);
}

void WatcherLink::subscribe() {
  // Any sender: a signal only makes the link read the watcher's property again.
  subscriptions_[0] = g_dbus_connection_signal_subscribe(bus_, nullptr, kWatcherName, "StatusNotifierHostRegistered",
                                                         kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         &WatcherLink::on_host_signal, this, nullptr);
  subscriptions_[1] = g_dbus_connection_signal_subscribe(bus_, nullptr, kWatcherName, "StatusNotifierHostUnregistered",
                                                         kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         &WatcherLink::on_host_signal, this, nullptr);
  // Here the interface name is the arg0 filter: the first argument of PropertiesChanged names the
  // interface whose properties changed.
  subscriptions_[2] = g_dbus_connection_signal_subscribe(bus_, nullptr, kPropertiesInterface, "PropertiesChanged",
                                                         kWatcherPath, kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         &WatcherLink::on_host_signal, this, nullptr);
  // GDBus also reports the name's present state once after this, so a watcher that is already
  // running reaches appeared() without a separate query.
  watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &WatcherLink::on_appeared, &WatcherLink::on_vanished, this, nullptr);
}

void WatcherLink::on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  static_cast<WatcherLink*>(self)->appeared();
}
void WatcherLink::on_vanished(GDBusConnection*, const gchar*, gpointer self) {
  static_cast<WatcherLink*>(self)->vanished();
}
void WatcherLink::on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                 gpointer self) {
  static_cast<WatcherLink*>(self)->read_host_property();
}

void WatcherLink::appeared() {
  // A new watcher (or the first): it knows nothing of the item yet.
  ++generation_;
  item_registered_ = false;
  host_registered_ = false;
  update();
  // Any non-null reply means the item was accepted; no reply type is demanded. This reply and the
  // property's may arrive in either order, as each sets its own flag and recomputes.
  call(kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", item_name_.c_str()), nullptr,
       [](WatcherLink& l, GVariant* reply) {
         l.item_registered_ = reply != nullptr;
         l.update();
       });
  read_host_property();
}

void WatcherLink::vanished() {
  ++generation_;
  item_registered_ = false;
  host_registered_ = false;
  update();
}

void WatcherLink::read_host_property() {
  call(kPropertiesInterface, "Get", g_variant_new("(ss)", kWatcherName, kHostProperty), "(v)",
       [](WatcherLink& l, GVariant* reply) {
         // Starts as false so that an error or a value that isn't boolean clears an earlier true.
         bool host = false;
         if (reply) {
           GVariant* v = nullptr;
           g_variant_get(reply, "(v)", &v);
           if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(v) != FALSE;
           if (v) g_variant_unref(v);
         }
         l.host_registered_ = host;
         l.update();
       });
}

void WatcherLink::update() { shown_ = shown_when(item_registered_, host_registered_); }

void WatcherLink::call(const char* interface, const char* method, GVariant* params, const char* reply_type,
                       std::function<void(WatcherLink&, GVariant*)> on_reply) {
  auto* pending = new PendingCall{weak_from_this(), generation_, std::move(on_reply)};
  // GDBus takes over the floating params. Without a cancellable the callback still runs after the
  // link is gone, and it frees the PendingCall.
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, interface, method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* p = static_cast<PendingCall*>(data);
        GError* err = nullptr;
        // On failure reply is null and err is set; on_reply still runs, so the flag gets cleared.
        // A call sent in generation 1 that ends in generation 2 is dropped.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        // A reply from a watcher that has since gone (or been replaced) says nothing of the current one.
        if (auto link = p->link.lock(); link && link->generation_ == p->generation) p->on_reply(*link, reply);
        if (reply) g_variant_unref(reply);
        if (err) g_error_free(err);
        delete p;
      },
      pending);
}

}  // namespace shell::plugins
