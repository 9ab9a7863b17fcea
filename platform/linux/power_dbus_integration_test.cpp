// Keep-awake against a private session bus with a screen-saver service of the
// test's own, which writes down every call it gets.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/power.h"
#include "testsupport/support.h"

namespace platform::power {
namespace {

using namespace std::chrono_literals;

// The log path comes in as the first argument, and line buffering makes each record visible to the
// polling test at once. Inhibit answers with the fixed cookie 41, which the test expects to see
// again in UnInhibit. The object is registered when the bus is reached, and "ready" is written
// once the name is owned.
constexpr const char* kService = R"PY(
import sys
from gi.repository import Gio, GLib
log = open(sys.argv[1], 'a', buffering=1)
xml = '''<node><interface name="org.freedesktop.ScreenSaver">
<method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/></method>
<method name="UnInhibit"><arg type="u" direction="in"/></method></interface></node>'''
info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
def call(conn, sender, path, iface, method, params, inv):
    if method == 'Inhibit':
        log.write('Inhibit %s %s\n' % tuple(params.unpack()))
        inv.return_value(GLib.Variant('(u)', (41,)))
    else:
        log.write('UnInhibit %d\n' % params.unpack()[0])
        inv.return_value(None)
def acquired(conn, name):
    log.write('ready\n')
def bus(conn, name):
    conn.register_object('/org/freedesktop/ScreenSaver', info, call, None, None)
Gio.bus_own_name(Gio.BusType.SESSION, 'org.freedesktop.ScreenSaver', 0, bus, acquired, None)
GLib.MainLoop().run()
)PY";

// A file that does not exist yet reads as empty text, so this can be polled before the service has
// created its log.
std::string read(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(DbusPowerIntegration, HoldsAndReleasesTheScreenSaverInhibit) {
  // These are the same fixed paths that are started below, so the check does not depend on PATH.
  if (!std::filesystem::exists("/usr/bin/dbus-daemon") || !std::filesystem::exists("/usr/bin/python3"))
    GTEST_SKIP() << "dbus-daemon or python3 is missing";
  testsupport::TempDir dir;
  auto socket = dir.path() / "bus";
  std::string address = "unix:path=" + socket.string();
  // With --nofork the daemon stays in the process that was started. The folder is declared before
  // it and the service after it, so they are destroyed in the order service, daemon, folder.
  testsupport::Child daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address});
  ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(socket); }, 5s)) << daemon.stderr_text();

  auto script = dir.path() / "screensaver.py";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before python opens it.
  std::ofstream(script) << kService;
  auto log = dir.path() / "calls.log";
  testsupport::Child::Options options;
  options.env["DBUS_SESSION_BUS_ADDRESS"] = address;
  testsupport::Child service({"/usr/bin/python3", script.string(), log.string()}, options);
  // Waiting for the name to be owned keeps the first Inhibit from being sent while nobody answers
  // to it.
  ASSERT_TRUE(testsupport::eventually([&] { return read(log).find("ready") != std::string::npos; }, 10s))
      << service.stderr_text();

  // Has to be in place before the first request, because the power object looks at the variable
  // when it opens the bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // Setting the variable gets past the socket check, and the connection then fails, so the
  // machine's own logind is not asked for a lock.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/brighttarn-test-bus", 1);
  auto power = system_power();
  // The initial state is returned only if nothing in this process has made a continuous request on
  // the shared object before.
  EXPECT_EQ(power->SetThreadExecutionState(kKeepAwake), ES_CONTINUOUS);
  EXPECT_TRUE(testsupport::eventually(
      [&] { return read(log).find("Inhibit BrightTarn streaming a game\n") != std::string::npos; }, 5s))
      << read(log);
  // The full earlier flags come back although the logind part of them was not held.
  EXPECT_EQ(power->SetThreadExecutionState(kReleaseAwake), kKeepAwake);
  EXPECT_TRUE(testsupport::eventually([&] { return read(log).find("UnInhibit 41\n") != std::string::npos; }, 5s))
      << read(log);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace platform::power
