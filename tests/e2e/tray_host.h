#pragma once
// A tray host for the whole-program tests, a python3-gi program on the test's
// session bus.

namespace e2e {

// A tray host: owns org.kde.StatusNotifierWatcher; when an item registers it
// prints the item's id and menu (one JSON line). Then, each when its file
// appears in the folder named on the command line: "activate" makes a left
// click on the icon (Activate), "quit" clicks the menu entry "Quit BrightTarn".
inline constexpr const char* kTrayHost = R"PY(
import json, os, sys
from gi.repository import Gio, GLib
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""
folder = sys.argv[1]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []
def call(name, path, iface, method, args, reply):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None)
def look(sender, service):
    name = service if not service.startswith("/") else sender
    path = "/StatusNotifierItem" if not service.startswith("/") else service
    props = "org.freedesktop.DBus.Properties"
    get = lambda p: call(name, path, props, "Get", GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", p)), "(v)").unpack()[0]
    menu = get("Menu")
    rev, layout = call(name, menu, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
    entries = [{"id": c[0], "label": c[1].get("label"), "enabled": c[1].get("enabled", True)} for c in layout[2]]
    pix = get("IconPixmap")
    print(json.dumps({"id": get("Id"), "tooltip": get("ToolTip")[2], "itemIsMenu": get("ItemIsMenu"),
                      "icon": [pix[0][0], pix[0][1]] if pix else None, "menu": entries}), flush=True)
    todo = ["activate", "quit"]
    def act():
        for what in [w for w in todo if os.path.exists(os.path.join(folder, w))]:
            todo.remove(what)
            if what == "activate":
                call(name, path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (10, 10)), None)
                print("activated", flush=True)
            else:
                for e in entries:
                    if e["label"] == "Quit BrightTarn":
                        call(name, menu, "com.canonical.dbusmenu", "Event",
                             GLib.Variant("(isvu)", (e["id"], "clicked", GLib.Variant("s", ""), 0)), None)
                        print("clicked quit", flush=True)
        return bool(todo)
    GLib.timeout_add(50, act)
    return False
def on_call(conn, sender, path, iface, method, params, inv):
    if method == "RegisterStatusNotifierItem":
        items.append(params.unpack()[0])
        inv.return_value(None)
        GLib.timeout_add(200, look, sender, params.unpack()[0])
    else:
        inv.return_value(None)
def on_get(conn, sender, path, iface, prop):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[prop]
info = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, on_get, None)
def owned(*a): print("ready", flush=True)
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, owned, None)
GLib.MainLoop().run()
)PY";

}  // namespace e2e
