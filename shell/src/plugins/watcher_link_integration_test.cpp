// Whether a host shows the tray icon, followed on a private session bus while a
// StatusNotifierWatcher of the test's (python3-gi) comes and goes and hosts join
// and leave it.
#include "watcher_link.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "testsupport/support.h"

namespace shell::plugins {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

// A watcher: argv[1] the control folder, argv[2] "host" or "nohost" at start,
// argv[3] "refuse" to answer RegisterStatusNotifierItem with an error. Control
// files, each removed once done: "host-on"/"host-off" change the property and
// send StatusNotifierHostRegistered/Unregistered; "props-on"/"props-off" change it
// and send only PropertiesChanged.
const char* kWatcher = R"PY(
import os, sys
from gi.repository import Gio, GLib
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<signal name="StatusNotifierHostRegistered"/>
<signal name="StatusNotifierHostUnregistered"/>
</interface></node>"""
folder, host, refuse = sys.argv[1], sys.argv[2] == "host", len(sys.argv) > 3 and sys.argv[3] == "refuse"
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
W = "org.kde.StatusNotifierWatcher"
P = "/StatusNotifierWatcher"
def on_call(conn, sender, path, iface, method, params, inv):
    if refuse:
        inv.return_dbus_error("org.kde.StatusNotifierWatcher.Error.Refused", "no")
        print("refused", flush=True)
    else:
        inv.return_value(None)
        print("registered " + params.unpack()[0], flush=True)
def on_get(conn, sender, path, iface, prop):
    return GLib.Variant("b", host)
def emit(signal):
    bus.emit_signal(None, P, W, signal, None)
def props():
    bus.emit_signal(None, P, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                    GLib.Variant("(sa{sv}as)", (W, {"IsStatusNotifierHostRegistered": GLib.Variant("b", host)}, [])))
def poll():
    global host
    for name in sorted(os.listdir(folder)):
        os.remove(os.path.join(folder, name))
        if name == "host-on": host = True; emit("StatusNotifierHostRegistered")
        elif name == "host-off": host = False; emit("StatusNotifierHostUnregistered")
        elif name == "props-on": host = True; props()
        elif name == "props-off": host = False; props()
        print("did " + name, flush=True)
    return True
info = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(P, info.interfaces[0], on_call, on_get, None)
GLib.timeout_add(20, poll)
Gio.bus_own_name_on_connection(bus, W, Gio.BusNameOwnerFlags.NONE, lambda *a: print("ready", flush=True), None)
GLib.MainLoop().run()
)PY";

class PrivateBus {
 public:
  PrivateBus() {
    child_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
    testsupport::eventually([&] { return child_->stdout_text().find('\n') != std::string::npos; }, 20s);
    address_ = child_->stdout_text();
    address_ = address_.substr(0, address_.find('\n'));
  }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<testsupport::Child> child_;
  std::string address_;
};

// Runs the calling thread's main context until pred() holds (the link's calls
// and signals are handled there).
template <class Pred>
bool until(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Lets the main context run for a while (for answers that must not change anything).
void settle(std::chrono::milliseconds d) {
  until([] { return false; }, d);
}

class WatcherLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::have_program("dbus-daemon") || !fs::exists(kPython)) GTEST_SKIP() << "no dbus-daemon or python3";
    ASSERT_FALSE(bus_.address().empty());
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    ASSERT_NE(conn_, nullptr) << (err ? err->message : "");
    testsupport::write_file(dir_ / "watcher.py", kWatcher);
  }
  void TearDown() override {
    link_.reset();
    if (conn_) g_object_unref(conn_);
  }

  std::unique_ptr<testsupport::Child> watcher(const std::string& host, const std::string& extra = "") {
    fs::path control = dir_ / ("control-" + std::to_string(++watchers_));
    fs::create_directories(control);
    control_ = control;
    std::vector<std::string> argv = {kPython, (dir_ / "watcher.py").string(), control.string(), host};
    if (!extra.empty()) argv.push_back(extra);
    testsupport::Child::Options o;
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
    auto c = std::make_unique<testsupport::Child>(argv, o);
    EXPECT_TRUE(until([&] { return c->stdout_text().find("ready\n") != std::string::npos; }, 20s)) << c->stderr_text();
    return c;
  }
  // Hands the current watcher a control file and waits until it has acted on it.
  void tell(testsupport::Child& w, const std::string& what) {
    testsupport::write_file(control_ / what, "");
    EXPECT_TRUE(until([&] { return w.stdout_text().find("did " + what + "\n") != std::string::npos; }, 20s))
        << w.stdout_text() << w.stderr_text();
  }
  bool shown_within(bool want, std::chrono::milliseconds limit = 20s) {
    return until([&] { return link_->shown() == want; }, limit);
  }
  std::string item_name() const { return g_dbus_connection_get_unique_name(conn_); }

  testsupport::TempDir dir_;
  PrivateBus bus_;
  GDBusConnection* conn_ = nullptr;
  std::shared_ptr<WatcherLink> link_;
  fs::path control_;
  int watchers_ = 0;
};

TEST_F(WatcherLinkTest, ShownOnlyWhileAWatcherHasTheItemAndAHostIsRegistered) {
  link_ = WatcherLink::start(conn_, item_name());
  settle(300ms);
  EXPECT_FALSE(link_->shown()) << "no watcher at all";

  // A watcher without a host takes the item; nobody shows it yet.
  auto w = watcher("nohost");
  ASSERT_TRUE(until([&] { return w->stdout_text().find("registered " + item_name()) != std::string::npos; }, 20s))
      << w->stdout_text() << w->stderr_text();
  settle(300ms);
  EXPECT_FALSE(link_->shown());

  // Hosts come and go, by the watcher's signals or by its property's change alone.
  tell(*w, "host-on");
  EXPECT_TRUE(shown_within(true));
  tell(*w, "host-off");
  EXPECT_TRUE(shown_within(false));
  tell(*w, "props-on");
  EXPECT_TRUE(shown_within(true));
  tell(*w, "props-off");
  EXPECT_TRUE(shown_within(false));
  tell(*w, "host-on");
  EXPECT_TRUE(shown_within(true));

  // The watcher goes: so does the icon. A new watcher with a host gets the item again.
  ::kill(w->pid(), SIGTERM);
  w->wait(10s);
  EXPECT_TRUE(shown_within(false));
  auto again = watcher("host");
  EXPECT_TRUE(shown_within(true));
  EXPECT_NE(again->stdout_text().find("registered " + item_name()), std::string::npos) << again->stdout_text();
}

TEST_F(WatcherLinkTest, ARefusedRegistrationIsNotShownEvenWithAHost) {
  auto w = watcher("host", "refuse");
  link_ = WatcherLink::start(conn_, item_name());
  ASSERT_TRUE(until([&] { return w->stdout_text().find("refused\n") != std::string::npos; }, 20s))
      << w->stdout_text() << w->stderr_text();
  settle(500ms);
  EXPECT_FALSE(link_->shown());
  tell(*w, "host-on");  // the property is read again, the item is still not registered
  settle(300ms);
  EXPECT_FALSE(link_->shown());
}

}  // namespace
}  // namespace shell::plugins
