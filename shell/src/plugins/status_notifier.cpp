// A StatusNotifierItem with a com.canonical.dbusmenu menu, on GIO's D-Bus.

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

#include "shell/plugins/tray.h"
#include "watcher_link.h"

namespace shell::plugins {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// GDBus checks incoming calls against this text, so item_call() and item_property() are reached
// only for the names and argument types listed here. Each property listed needs a branch in
// item_property() returning exactly the type given; a method without a branch in item_call() is
// answered and then ignored, as Scroll is.
constexpr const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The same contract holds for menu_call() and menu_property(). The out arguments matter too: GDBus
// compares each reply with them, so the format strings in menu_call() have to match, as
// (u(ia{sv}av)) does for GetLayout.
constexpr const char* kMenuXml = R"XML(
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
  </interface>
</node>)XML";

// Puts one tray icon and its flat menu on the session bus. start() registers two objects whose
// callbacks carry a raw pointer to this one, then claims a bus name and starts the watcher link;
// stop(), called from the destructor, takes these down again. Hosts read the icon through
// item_property() and the menu through menu_call(). Clicks come in through item_call() and
// clicked(), and the host gets its answer before the owner's callback runs. The list of entries in
// options_ is not changed here, while the enabled state is read from the items each time.
class StatusNotifierTray final : public Tray, public std::enable_shared_from_this<StatusNotifierTray> {
 public:
  explicit StatusNotifierTray(TrayOptions o) : options_(std::move(o)) {}
  ~StatusNotifierTray() override { stop(); }

  void start();
  // link_ stays null when there is no session bus, and the icon then counts as not shown.
  bool shown_by_host() const override { return link_ && link_->shown(); }
  void menu_changed() override;

 private:
  void stop();
  GVariant* item_property(const char* name);
  GVariant* menu_property(const char* name);
  GVariant* pixmaps();
  GVariant* entry_properties(int id, const std::vector<std::string>& only);
  GVariant* layout(int parent, int depth, const std::vector<std::string>& only);
  void item_call(const char* method, GVariant* params, GDBusMethodInvocation* inv);
  void menu_call(const char* method, GVariant* params, GDBusMethodInvocation* inv);
  void clicked(int id);
  void deliver_replies();

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    static_cast<StatusNotifierTray*>(self)->item_call(method, params, inv);
  }
  static GVariant* on_item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                               gpointer self) {
    return static_cast<StatusNotifierTray*>(self)->item_property(prop);
  }
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    static_cast<StatusNotifierTray*>(self)->menu_call(method, params, inv);
  }
  static GVariant* on_menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                               gpointer self) {
    return static_cast<StatusNotifierTray*>(self)->menu_property(prop);
  }

  TrayOptions options_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  guint item_reg_ = 0, menu_reg_ = 0, name_id_ = 0;
  std::string bus_name_;
  std::shared_ptr<WatcherLink> link_;
  // Counts menu versions from 1; menu_changed() raises it and GetLayout reports it, so a host can
  // tell whether its copy is out of date.
  std::atomic<uint32_t> revision_{1};
};

std::vector<std::string> strings_of(GVariant* as) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, as);
  // The &s format lends a pointer into the array; emplace_back copies the text, so the result
  // outlives the variant, which callers release afterwards.
  const gchar* s;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

bool wanted(const std::vector<std::string>& only, const char* name) {
  // An empty list of names asks for all properties, as in the dbusmenu protocol.
  if (only.empty()) return true;
  for (const auto& n : only)
    if (n == name) return true;
  return false;
}

void StatusNotifierTray::start() {
  GError* err = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus_) {
    if (err) g_error_free(err);
    return;  // no session bus: an icon nobody sees
  }
  item_info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  static const GDBusInterfaceVTable item_vt = {
      &StatusNotifierTray::on_item_call, &StatusNotifierTray::on_item_get, nullptr, {}};
  static const GDBusInterfaceVTable menu_vt = {
      &StatusNotifierTray::on_menu_call, &StatusNotifierTray::on_menu_get, nullptr, {}};
  // Both objects are registered before the name is claimed and the link started, so a host that
  // hears of the item can already query it. The callbacks get this without a reference, hence the
  // unregistering in stop().
  item_reg_ =
      g_dbus_connection_register_object(bus_, kItemPath, item_info_->interfaces[0], &item_vt, this, nullptr, nullptr);
  menu_reg_ =
      g_dbus_connection_register_object(bus_, kMenuPath, menu_info_->interfaces[0], &menu_vt, this, nullptr, nullptr);
  static std::atomic<int> serial{0};
  // The serial keeps several trays of one process apart: in process 4321 the first is
  // org.kde.StatusNotifierItem-4321-1 and the second ends in -2.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  name_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                          nullptr, nullptr);
  link_ = WatcherLink::start(bus_, bus_name_);
}

void StatusNotifierTray::stop() {
  // Also covers a tray that never got a bus and a second call, since bus_ is cleared at the end.
  if (!bus_) return;
  // Taken down from the outside in: the link and the name go before the objects, so that hosts are
  // not led to an item that no longer answers. Replies still queued are flushed before the
  // connection's reference is dropped.
  link_.reset();
  if (name_id_) g_bus_unown_name(name_id_);
  if (item_reg_) g_dbus_connection_unregister_object(bus_, item_reg_);
  if (menu_reg_) g_dbus_connection_unregister_object(bus_, menu_reg_);
  deliver_replies();
  if (item_info_) g_dbus_node_info_unref(item_info_);
  if (menu_info_) g_dbus_node_info_unref(menu_info_);
  g_object_unref(bus_);
  bus_ = nullptr;
}

GVariant* StatusNotifierTray::pixmaps() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  const Icon& icon = options_.icon;
  // Pixel data that doesn't fit the stated size gives an empty array, so the host gets no picture;
  // 2 by 2 needs 16 bytes.
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == static_cast<size_t>(icon.width * icon.height * 4)) {
    // ARGB32 in network byte order.
    std::string argb(icon.rgba.size(), '\0');
    for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
      // Alpha moves from last to first: the bytes 10 20 30 FF become FF 10 20 30.
      argb[i] = icon.rgba[i + 3];
      argb[i + 1] = icon.rgba[i];
      argb[i + 2] = icon.rgba[i + 1];
      argb[i + 3] = icon.rgba[i + 2];
    }
    // The bytes are copied into the variant, so argb may go out of scope; the @ in the format
    // below hands over the floating reference.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", icon.width, icon.height, bytes);
  }
  return g_variant_builder_end(&b);
}

GVariant* StatusNotifierTray::item_property(const char* name) {
  std::string n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(options_.id.c_str());
  if (n == "Title") return g_variant_new_string(options_.tooltip.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName") return g_variant_new_string("");
  if (n == "IconPixmap") return pixmaps();
  if (n == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         options_.tooltip.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a left click is ours, not the menu's
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

GVariant* StatusNotifierTray::menu_property(const char* name) {
  std::string n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// Menu ids: 0 is the root, entry i is i + 1.
GVariant* StatusNotifierTray::entry_properties(int id, const std::vector<std::string>& only) {
  // An id outside 0 to the number of entries gives an empty dictionary, not an error. The result
  // has a floating reference that the caller must put into another variant or sink.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(only, "children-display"))
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (id >= 1 && static_cast<size_t>(id) <= options_.menu.size()) {
    const auto& e = options_.menu[static_cast<size_t>(id - 1)];
    if (wanted(only, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("standard"));
    if (wanted(only, "label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(e.text.c_str()));
    if (wanted(only, "enabled"))
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.item && e.item->is_enabled()));
    if (wanted(only, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&b);
}

GVariant* StatusNotifierTray::layout(int parent, int depth, const std::vector<std::string>& only) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Only the root has children, and a depth of 0 asks for the node alone; -1 asks for all levels.
  // For a menu of two entries, parent 0 with depth -1 gives node 0 with children 1 and 2, while
  // parent 2 gives node 2 with none.
  if (parent == 0 && depth != 0) {
    for (size_t i = 0; i < options_.menu.size(); ++i) {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
      GVariant* child = g_variant_new("(i@a{sv}@av)", static_cast<int>(i + 1),
                                      entry_properties(static_cast<int>(i + 1), only), g_variant_builder_end(&none));
      g_variant_builder_add(&children, "v", child);
    }
  }
  return g_variant_new("(i@a{sv}@av)", parent, entry_properties(parent, only), g_variant_builder_end(&children));
}

// A reply is queued for the bus's own thread; what a click does may end the program
// before that thread writes it, and the host that clicked is owed its answer.
void StatusNotifierTray::deliver_replies() {
  if (bus_) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

void StatusNotifierTray::clicked(int id) {
  // The id comes from another process, so it is checked before indexing; the root, 0, can't be
  // clicked.
  if (id < 1 || static_cast<size_t>(id) > options_.menu.size()) return;
  const auto& e = options_.menu[static_cast<size_t>(id - 1)];
  if (!e.item || !e.item->is_enabled()) return;  // a greyed-out item does nothing
  // menu_call() has already queued the answer; it should be on the wire before on_menu runs.
  deliver_replies();
  if (options_.on_menu) options_.on_menu(e.item->id());
}

void StatusNotifierTray::item_call(const char* method, GVariant*, GDBusMethodInvocation* inv) {
  std::string m = method;
  TrayIconEvent ev;
  // These calls report a whole click, with no separate press and release, so each event is a click
  // in the up state. The x and y the host sends are not passed on.
  ev.kind = TrayIconEvent::Kind::click;
  ev.state = TrayIconEvent::State::up;
  bool known = true;
  if (m == "Activate")
    ev.button = TrayIconEvent::Button::left;
  else if (m == "SecondaryActivate")
    ev.button = TrayIconEvent::Button::middle;
  else if (m == "ContextMenu")
    ev.button = TrayIconEvent::Button::right;
  else
    known = false;  // Scroll
  // Answered before on_icon runs, also for Scroll, so the host isn't left waiting while the owner
  // handles the click.
  g_dbus_method_invocation_return_value(inv, nullptr);
  if (!known) return;
  deliver_replies();
  if (options_.on_icon) options_.on_icon(ev);
}

void StatusNotifierTray::menu_call(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
  std::string m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    auto only = strings_of(names);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(u@(ia{sv}av))", revision_.load(), layout(parent, depth, only)));
  } else if (m == "GetGroupProperties") {
    GVariant *ids = nullptr, *names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    auto only = strings_of(names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // list points into ids, so ids is released only after the loop.
    const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    // No ids means every item, the root included: a menu of three gives ids 0 to 3.
    if (n == 0)
      for (size_t i = 0; i <= options_.menu.size(); ++i)
        g_variant_builder_add(&b, "(i@a{sv})", static_cast<int>(i), entry_properties(static_cast<int>(i), only));
    for (gsize i = 0; i < n; ++i) g_variant_builder_add(&b, "(i@a{sv})", list[i], entry_properties(list[i], only));
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // Asking for the one name keeps the dictionary to at most one entry; an unknown id or name
    // leaves it empty and ends in the error below.
    GVariant* props = entry_properties(id, {name});
    // The lookup returns a reference of its own, so the dictionary can go before v is used. props
    // is still floating, and sinking it first makes the unref free it.
    GVariant* v = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(g_variant_ref_sink(props));
    if (!v) {
      g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
    g_variant_unref(v);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 ts = 0;
    g_variant_get(params, "(i&s@vu)", &id, &event, &data, &ts);
    // event points into params, which belong to the invocation, and answering gives that up; the
    // text is copied first.
    std::string e = event ? event : "";
    g_variant_unref(data);
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (e == "clicked") clicked(id);
  } else if (m == "EventGroup") {
    GVariant* events = nullptr;
    g_variant_get(params, "(@a(isvu))", &events);
    // Clicks are gathered first so that the single reply for the group goes out before any handler
    // runs.
    std::vector<int> clicks;
    GVariantIter it;
    g_variant_iter_init(&it, events);
    gint32 id;
    const gchar* event;
    GVariant* data;
    guint32 ts;
    while (g_variant_iter_next(&it, "(i&s@vu)", &id, &event, &data, &ts)) {
      if (std::string(event) == "clicked") clicks.push_back(id);
      g_variant_unref(data);
    }
    g_variant_unref(events);
    // The idErrors list is always empty: ids that match no entry aren't reported, and clicked()
    // ignores them.
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    for (int c : clicks) clicked(c);
  } else if (m == "AboutToShow") {
    // Changes are announced by menu_changed(), so a host is not told to fetch the menu again
    // before opening it.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                           g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    // Every method in kMenuXml has a branch above, so this answers only one that is added there
    // without code here.
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

void StatusNotifierTray::menu_changed() {
  if (!bus_) return;
  // Raised before the signals, so a host that answers them with GetLayout gets this number or a
  // later one; the first change sends 2.
  uint32_t rev = ++revision_;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  // The root is left out because it has no enabled state, so ids start at 1.
  for (size_t i = 0; i < options_.menu.size(); ++i)
    g_variant_builder_add(&updated, "(i@a{sv})", static_cast<int>(i + 1),
                          entry_properties(static_cast<int>(i + 1), {"enabled"}));
  g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
                                g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                                              g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
                                nullptr);
  // Parent 0 marks the whole menu as changed, for hosts that reload the layout rather than apply
  // single properties.
  g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                g_variant_new("(ui)", rev, 0), nullptr);
}

}  // namespace

Result<std::shared_ptr<Tray>> create_status_notifier_tray(TrayOptions options) {
  if (options.id.empty()) return Error("a tray icon needs an id");
  auto tray = std::make_shared<StatusNotifierTray>(std::move(options));
  // A missing session bus is not an error: the caller still gets a tray, with shown_by_host()
  // false.
  tray->start();
  return std::shared_ptr<Tray>(tray);
}

}  // namespace shell::plugins
