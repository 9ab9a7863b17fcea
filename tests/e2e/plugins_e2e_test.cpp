// The desktop plugins of the whole program, each test under a private X server
// and a session bus of its own: a later launch with a deep link, the
// notification-area icon and its menu as a tray host sees them, notifications
// as a notification service receives them, and the launch-at-login entry.
//
// The tray host and the notification service are small python3-gi programs of
// the test's own on the test's bus.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "testsupport/support.h"
#include "testsupport/tls.h"
#include "tray_host.h"

namespace {

using namespace std::chrono_literals;
using base::json::Json;
namespace fs = std::filesystem;

// A full path, so SetUp's check and the helpers' command line mean the same interpreter, whatever
// PATH holds.
constexpr const char* kPython = "/usr/bin/python3";

// A notification service: prints each notification as a JSON line.
const char* kNotificationService = R"PY(
import json
from gi.repository import Gio, GLib
XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>"""
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def on_call(conn, sender, path, iface, method, params, inv):
    if method == "Notify":
        a = params.unpack()
        print(json.dumps({"app": a[0], "summary": a[3], "body": a[4]}), flush=True)
        inv.return_value(GLib.Variant("(u)", (1,)))
    elif method == "GetCapabilities":
        inv.return_value(GLib.Variant("(as)", (["body", "body-markup"],)))
    elif method == "GetServerInformation":
        inv.return_value(GLib.Variant("(ssss)", ("test", "test", "1", "1.2")))
    else:
        inv.return_value(None)
info = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/org/freedesktop/Notifications", info.interfaces[0], on_call, None, None)
def owned(*a): print("ready", flush=True)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, owned, None)
GLib.MainLoop().run()
)PY";

// The page served for every path. Its helpers hang on window so that scripts sent later through
// Desktop::eval can use them, and "loaded" is reported last, so a test that has seen it knows they
// exist. settle turns a rejected promise into {ok: false, error}, so a refused command still comes
// back as a report instead of leaving the test to time out.
const char* kSitePage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Test site</title></head>
<body><h1>The test site</h1>
<script>
window.report = (name, value) => fetch('/report', { method: 'POST', headers: { 'content-type': 'application/json' },
                                                   body: JSON.stringify({ name, value }) });
window.settle = async (p) => { try { return { ok: true, value: await p }; }
                               catch (e) { return { ok: false, error: String(e && e.message || e) }; } };
window.call = (cmd, args) => window.__BRIGHTTARN_SHELL__.core.invoke(cmd, args);
report('loaded', location.pathname);
</script></body></html>)HTML";

// The site listens from construction to destruction. The server's worker threads fill paths_ and
// reports_ while the test's thread polls them, so each access to either takes mu_.
class TestSite {
 public:
  explicit TestSite(const testsupport::TestCa& ca) : svr_(ca.cert_file().c_str(), ca.key_file().c_str()) {
    // The pattern matches any path, so a room address such as /room/first gets a working page too;
    // which address was asked for is known only from paths_.
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu_);
        paths_.push_back(req.path);
      }
      res.set_content(kSitePage, "text/html; charset=utf-8");
    });
    svr_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      // With exceptions turned off, a body that is not JSON parses to a discarded value, fails
      // is_object() and is dropped; the reply is 204 either way.
      Json j = Json::parse(req.body, nullptr, false);
      if (j.is_object() && j.contains("name") && j["name"].is_string()) {
        std::lock_guard g(mu_);
        // Appended, not replaced: a page loaded twice leaves two "loaded" entries, and the first
        // answer stays at index 0, where the tests read it.
        reports_[j["name"].get<std::string>()].push_back(j["value"]);
      }
      res.status = 204;
    });
    // The web view keeps several connections open; workers enough that the
    // program's own probe of the site never waits behind them.
    svr_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // In seconds. An idle connection gives its worker back after one second, which also keeps the
    // stop in the destructor short.
    svr_.set_keep_alive_timeout(1);
    // Bound here and not on the thread, so origin() has the real port as soon as the constructor
    // returns.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind() return, and only then can the join finish. Destroying a
  // thread that is still joinable would end the whole test process.
  ~TestSite() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // No slash at the end: tests append paths that begin with one.
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Compares the whole path, so "/room/x" is not found by a request for "/room/x1".
  bool got(const std::string& path) {
    std::lock_guard g(mu_);
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
  }
  // Returns a copy, which the caller can index after the lock is gone. A name never reported gives
  // an empty list, so polling on empty() works before the first report.
  std::vector<Json> reports(const std::string& name) {
    std::lock_guard g(mu_);
    return reports_[name];
  }

 private:
  httplib::SSLServer svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::map<std::string, std::vector<Json>> reports_;
};

// A session bus of the test's own (dbus-run-session), an X server, a home, and
// the processes started on them.
class Desktop {
 public:
  // x_ and home_ are already built when this body runs. It starts the bus and waits for its
  // address; if none comes within the limit, bus_address_ stays empty and ok() tells the fixture.
  Desktop() {
    for (const char* d : {"config", "data", "cache", "runtime", "control"}) fs::create_directories(home_ / d);
    // The XDG convention wants the runtime folder open to its owner only, and programs may refuse
    // or complain about one that is not.
    fs::permissions(home_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    fs::path addr = home_ / "bus-address";
    testsupport::Child::Options o;
    o.unset_env = {"DBUS_SESSION_BUS_ADDRESS"};
    // dbus-run-session ends its bus when the command it runs ends. The shell therefore writes the
    // address down and then becomes a sleep, which keeps the bus up for at most ten minutes, so a
    // test has to finish within that.
    bus_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"dbus-run-session", "--", "sh", "-c",
                                 "echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" + addr.string() + "'; exec sleep 600"},
        o);
    testsupport::eventually(
        [&] {
          std::error_code ec;
          // An empty address would still leave echo's newline, a file of size 1, hence more than
          // 1. The error check is needed as well: for a file not yet there file_size returns the
          // largest possible value, which would pass the comparison alone.
          return fs::file_size(addr, ec) > 1 && !ec;
        },
        10s);
    bus_address_ = testsupport::read_file(addr);
    // Takes off echo's newline, since the address goes into environment variables as it stands.
    // Emptiness is tested first because back() on an empty string is undefined.
    while (!bus_address_.empty() && (bus_address_.back() == '\n' || bus_address_.back() == ' '))
      bus_address_.pop_back();
  }
  bool ok() const { return x_.ok() && !bus_address_.empty(); }
  const testsupport::TempDir& home() const { return home_; }

  // The environment for the program under test. Two launches given the same Desktop share its bus,
  // display and home, which is what lets a later one find the instance already running.
  // GIO_USE_VFS=local keeps GIO on plain file access instead of a gvfs service.
  testsupport::Child::Options env(const std::string& origin, const fs::path& cert) const {
    testsupport::Child::Options o;
    o.env = {
        {"DISPLAY", x_.display()},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_CACHE_HOME", (home_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
        {"HOME", home_.path().string()},
        {"NO_AT_BRIDGE", "1"},
        {"GIO_USE_VFS", "local"},
        {"BRIGHTTARN_TEST_SITE_ORIGIN", origin},
        {"BRIGHTTARN_TEST_SITE_CERT", cert.string()},
        {"BRIGHTTARN_TEST_CONTROL_DIR", (home_ / "control").string()},
    };
    // A Wayland display left in place could draw a toolkit away from the private X server, and a
    // proxy setting could catch requests meant for the loopback site.
    o.unset_env = {"WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY",
                   "HTTPS_PROXY",     "all_proxy",  "ALL_PROXY"};
    return o;
  }

  // A python3-gi helper on the test's bus; waits until it owns its name.
  std::unique_ptr<testsupport::Child> python(const std::string& name, const char* source,
                                             std::vector<std::string> args = {}) {
    // The source must print "ready" on a line of its own once its name is owned; without that line
    // the wait below runs out and the test is marked failed. Callers may rely on the name being on
    // the bus when this returns after a successful wait.
    fs::path file = home_ / (name + ".py");
    testsupport::write_file(file, source);
    std::vector<std::string> argv = {kPython, file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Child::Options o;
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
    auto c = std::make_unique<testsupport::Child>(argv, o);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. The
    // newline in the searched text keeps a half-written line from counting.
    EXPECT_TRUE(testsupport::eventually([&] { return c->stdout_text().find("ready\n") != std::string::npos; }, 10s))
        << c->stderr_text();
    return c;
  }

  std::vector<std::string> program_argv(std::vector<std::string> args = {}) const {
    std::vector<std::string> argv = {(testsupport::binary_dir() / "brighttarn-e2e").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Runs a script in the main window's page (through the test program's driver).
  void eval(const std::string& name, const std::string& script) {
    // The driver picks up only names ending in .js, and a rename within one folder is atomic, so
    // it never reads a script half written. Scripts found in the same pass run in name order,
    // hence prefixes such as "01-" and "02-".
    testsupport::write_file(home_ / "control" / (name + ".tmp"), script);
    fs::rename(home_ / "control" / (name + ".tmp"), home_ / "control" / (name + ".js"));
  }

  // True when a top-level window titled "BrightTarn" is mapped and viewable.
  bool main_window_viewable() {
    // Works in two steps, as the tree lists windows but not whether they are shown: find the lines
    // with the title, then ask about each window by its id. Several windows may bear the title;
    // one viewable is enough.
    auto tree = testsupport::run({"xwininfo", "-display", x_.display(), "-root", "-tree"}, 10s);
    std::istringstream lines(tree.out);
    std::string line;
    while (std::getline(lines, line)) {
      // The quotes and colon are part of the match, so a title that merely contains the name, such
      // as "About BrightTarn now", is passed over.
      if (line.find("\"BrightTarn\":") == std::string::npos) continue;
      std::istringstream words(line);
      std::string id;
      // Extraction skips the indentation and stops at the next space: from a line like 0x400007
      // "BrightTarn": it takes 0x400007.
      words >> id;
      auto info = testsupport::run({"xwininfo", "-display", x_.display(), "-id", id}, 10s);
      if (info.out.find("Map State: IsViewable") != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Members are destroyed from the last to the first, so the bus process object goes before the
  // home folder and the X server it was started beside.
  testsupport::Xvfb x_{"1280x800x24"};
  testsupport::TempDir home_;
  std::unique_ptr<testsupport::Child> bus_;
  std::string bus_address_;
};

// Keeps the lines that are JSON objects and skips the rest, so the helpers can mix in plain words:
// "ready", then one object, then "clicked quit" gives a list of one. A last line still being
// written does not parse and is picked up by a later call.
std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) out.push_back(j);
  }
  return out;
}

// Asks the process to end and gives it up to five seconds; does nothing if it has already ended.
// The exit status is not looked at, so tests that care about it call wait() themselves.
void stop(testsupport::Child& c) {
  if (c.running()) {
    ::kill(c.pid(), SIGTERM);
    c.wait(5s);
  }
}

// The order of the members matters: site reads the certificate files of ca while it is built, and
// is destroyed before ca. They are all built before SetUp runs, even where a needed tool is
// missing. That is why SetUp looks for the tools first and for desktop.ok() last: a missing tool
// then skips the test instead of failing it.
class PluginsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "dbus-run-session", "xwininfo", kPython})
      if (!testsupport::have_program(p) && !fs::exists(p)) GTEST_SKIP() << p << " is not installed";
    if (!fs::exists(testsupport::binary_dir() / "brighttarn-e2e")) GTEST_SKIP() << "brighttarn-e2e is not built";
    ASSERT_TRUE(desktop.ok());
  }
  testsupport::TestCa ca;
  TestSite site{ca};
  Desktop desktop;
};

TEST_F(PluginsE2E, ALaterLaunchWithADeepLinkOpensTheRoomInTheRunningInstance) {
  // The folder through which a test gives the tray host orders, as files named for the action.
  // This test gives none and needs the host only to be present.
  fs::path go = desktop.home() / "go";
  fs::create_directories(go);
  auto host = desktop.python("tray_host", e2e::kTrayHost, {go.string()});
  testsupport::Child program(desktop.program_argv(), desktop.env(site.origin(), ca.cert_file()));
  // Also stops waiting when the program dies, so a crash at start shows its output at once and not
  // after the full 60 seconds.
  ASSERT_TRUE(testsupport::eventually([&] { return !site.reports("loaded").empty() || !program.running(); }, 60s))
      << program.stdout_text() << program.stderr_text();
  ASSERT_TRUE(program.running()) << program.stderr_text();
  // The host's first JSON line shows that it has seen the icon. Closing before that could count as
  // closing without a tray, which quits the program.
  ASSERT_TRUE(testsupport::eventually([&] { return !json_lines(host->stdout_text()).empty(); }, 20s))
      << host->stdout_text() << host->stderr_text();

  // Closing the window hides it (close to tray is on by default, and a host shows the icon).
  desktop.eval("01-close", "call('plugin:window|close', {label: 'main'});");
  ASSERT_TRUE(testsupport::eventually([&] { return !desktop.main_window_viewable(); }, 20s, 100ms));
  ASSERT_TRUE(program.running());

  // Same bus and home as the first launch. This one must hand its link over and exit within the
  // limit, not stay as a second instance.
  auto later = testsupport::run(desktop.program_argv({"brighttarn://tarn/abc_DEF-1"}), 20s,
                                desktop.env(site.origin(), ca.cert_file()));
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_TRUE(testsupport::eventually([&] { return site.got("/room/abc_DEF-1"); }, 30s)) << program.stdout_text();
  EXPECT_TRUE(testsupport::eventually([&] { return desktop.main_window_viewable(); }, 20s, 100ms));
  // The line comes from the test program's driver, which prints the main window's address when it
  // changes. It shows that the window itself moved to the room, beyond the site having been asked
  // for it.
  EXPECT_TRUE(testsupport::eventually(
      [&] { return program.stdout_text().find("url " + site.origin() + "/room/abc_DEF-1\n") != std::string::npos; },
      10s))
      << program.stdout_text();

  // A later launch with something that is not one of our links only brings the window forward.
  auto plain = testsupport::run(desktop.program_argv({"https://127.0.0.1/room/x"}), 20s,
                                desktop.env(site.origin(), ca.cert_file()));
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(program.running());
  EXPECT_FALSE(site.got("/room/x"));

  // The scheme handler entry names the program, quoted.
  fs::path entry = desktop.home() / "data" / "applications" / "app.brighttarn.desktop.brighttarn-handler.desktop";
  ASSERT_TRUE(fs::exists(entry));
  std::string text = testsupport::read_file(entry);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/brighttarn;"), std::string::npos) << text;
  // The path is quoted so that spaces in it do not split it, while %u stays outside the quotes,
  // since the desktop entry format does not allow field codes inside a quoted argument.
  EXPECT_NE(text.find("Exec=\"" + (testsupport::binary_dir() / "brighttarn-e2e").string() + "\" %u"), std::string::npos)
      << text;
  stop(program);
}

TEST_F(PluginsE2E, ATrayHostSeesTheIconAndItsMenuAndQuitEndsTheProgram) {
  fs::path go = desktop.home() / "go";
  fs::create_directories(go);
  auto host = desktop.python("tray_host", e2e::kTrayHost, {go.string()});
  testsupport::Child program(desktop.program_argv(), desktop.env(site.origin(), ca.cert_file()));
  ASSERT_TRUE(testsupport::eventually([&] { return !site.reports("loaded").empty() || !program.running(); }, 60s))
      << program.stdout_text() << program.stderr_text();
  ASSERT_TRUE(testsupport::eventually([&] { return !json_lines(host->stdout_text()).empty(); }, 20s))
      << host->stdout_text() << host->stderr_text();

  // Closed to the tray, a left click on the icon brings the window back.
  desktop.eval("01-close", "call('plugin:window|close', {label: 'main'});");
  ASSERT_TRUE(testsupport::eventually([&] { return !desktop.main_window_viewable(); }, 20s, 100ms));
  // The file's name is the order; its content is not used, so it may be empty.
  testsupport::write_file(go / "activate", "");
  EXPECT_TRUE(testsupport::eventually([&] { return desktop.main_window_viewable(); }, 20s, 100ms))
      << host->stdout_text() << host->stderr_text();

  testsupport::write_file(go / "quit", "");
  // Empty when the limit passes first, so the status is read only after the assertion below.
  auto status = program.wait(30s);
  ASSERT_TRUE(status.has_value()) << "quit did not end the program\n"
                                  << host->stdout_text() << host->stderr_text() << program.stderr_text();
  EXPECT_EQ(*status, 0) << program.stderr_text();

  auto seen = json_lines(host->stdout_text());
  // The host's description of the icon is its only JSON object, "clicked quit" being plain text,
  // so exactly one is expected for the whole run.
  ASSERT_EQ(seen.size(), 1u) << host->stdout_text() << host->stderr_text();
  const Json& item = seen[0];
  EXPECT_EQ(item["id"], "brighttarn");
  EXPECT_EQ(item["tooltip"], "BrightTarn");
  EXPECT_EQ(item["itemIsMenu"], false);
  EXPECT_TRUE(item["icon"].is_array() && item["icon"][0].get<int>() > 0) << item;
  // Asserted, because the loop below indexes entries 0 to 3.
  ASSERT_EQ(item["menu"].size(), 4u) << item;
  const char* labels[] = {"Open BrightTarn", "Check for updates", "Stop stream", "Quit BrightTarn"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(item["menu"][i]["label"], labels[i]);
    // Index 2 is "Stop stream", which is greyed out as nothing is being streamed; the other three
    // can be clicked.
    EXPECT_EQ(item["menu"][i]["enabled"], i != 2) << labels[i];
  }
  // The program answers the click before it leaves; the host prints once the answer is in.
  EXPECT_TRUE(
      testsupport::eventually([&] { return host->stdout_text().find("clicked quit") != std::string::npos; }, 10s, 50ms))
      << host->stdout_text() << host->stderr_text();
}

TEST_F(PluginsE2E, NotificationsReachTheServiceAndLaunchAtLoginFollowsTheSettings) {
  // Started by a link (as the scheme handler would start it): the room opens once setup has run.
  testsupport::Child program(desktop.program_argv({"brighttarn://tarn/first"}),
                             desktop.env(site.origin(), ca.cert_file()));
  ASSERT_TRUE(testsupport::eventually([&] { return !site.reports("loaded").empty() || !program.running(); }, 60s))
      << program.stdout_text() << program.stderr_text();
  // The link given to the very first launch has no running instance to go to, so the program opens
  // /room/first itself.
  EXPECT_TRUE(testsupport::eventually([&] { return site.got("/room/first"); }, 30s)) << program.stdout_text();

  // No notification service yet: a failure with the system's text.
  desktop.eval("01-notify",
               "settle(call('desktop_notify', {args: {title: 'T', body: 'B'}})).then(r => report('n1', r));");
  ASSERT_TRUE(testsupport::eventually([&] { return !site.reports("n1").empty(); }, 30s)) << program.stderr_text();
  Json n1 = site.reports("n1")[0];
  EXPECT_EQ(n1["ok"], false);
  EXPECT_NE(n1["error"].get<std::string>().find("the system would not show it: "), std::string::npos) << n1;

  // Started only now, so that the first notification had nobody to receive it. The helper returns
  // once the service owns its name, so the next call can reach it.
  auto service = desktop.python("notifications", kNotificationService);
  desktop.eval("02-notify",
               "settle(call('desktop_notify', {args: {title: 'Stream <ready>', body: 'Fish & chips <b>now</b>'}}))"
               ".then(r => report('n2', r));");
  ASSERT_TRUE(testsupport::eventually([&] { return !site.reports("n2").empty(); }, 30s)) << program.stderr_text();
  EXPECT_EQ(site.reports("n2")[0]["ok"], true) << site.reports("n2")[0];
  auto got = json_lines(service->stdout_text());
  // One and not two: the notification that failed earlier is not sent again when a service
  // appears.
  ASSERT_EQ(got.size(), 1u) << service->stdout_text();
  // Unlike the body, the summary is plain text to a notification service, so its angle brackets
  // must arrive unescaped.
  EXPECT_EQ(got[0]["summary"], "Stream <ready>");
  // The service reads markup in bodies: ours arrives escaped, so it shows as written.
  EXPECT_EQ(got[0]["body"], "Fish &amp; chips &lt;b&gt;now&lt;/b&gt;");

  fs::path entry = desktop.home() / "config" / "autostart" / "app.brighttarn.desktop.desktop";
  desktop.eval("03-on",
               "settle(call('desktop_set_settings', {next: {closeToTray: true, launchAtLogin: true}}))"
               ".then(r => report('on', r));");
  ASSERT_TRUE(testsupport::eventually([&] { return !site.reports("on").empty(); }, 30s)) << program.stderr_text();
  EXPECT_EQ(site.reports("on")[0]["ok"], true) << site.reports("on")[0];
  ASSERT_TRUE(fs::exists(entry));
  std::string text = testsupport::read_file(entry);
  // The newline right after the closing quote shows that the command takes no arguments: no %u
  // here, unlike the scheme handler's entry.
  EXPECT_NE(text.find("Exec=\"" + (testsupport::binary_dir() / "brighttarn-e2e").string() + "\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Type=Application"), std::string::npos);

  // Only the changed setting is sent; the command accepts an object without closeToTray.
  desktop.eval("04-off",
               "settle(call('desktop_set_settings', {next: {launchAtLogin: false}})).then(r => report('off', r));");
  ASSERT_TRUE(testsupport::eventually([&] { return !site.reports("off").empty(); }, 30s)) << program.stderr_text();
  EXPECT_EQ(site.reports("off")[0]["ok"], true) << site.reports("off")[0];
  // Turning the setting off removes the entry altogether, rather than leaving one marked as
  // disabled.
  EXPECT_FALSE(fs::exists(entry));

  // The window's place and size were kept as it was placed.
  fs::path state = desktop.home() / "config" / "app.brighttarn.desktop" / ".window-state.json";
  // Looked for while the program still runs, so the state has to be written during the run and not
  // just at exit.
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(state); }, 10s));
  Json saved = Json::parse(testsupport::read_file(state), nullptr, false);
  ASSERT_TRUE(saved.is_object() && saved.contains("main")) << saved;
  EXPECT_GT(saved["main"]["width"].get<int>(), 0) << saved;
  EXPECT_EQ(saved["main"]["maximized"], false) << saved;
  stop(program);
}

// Tells a watcher apart from a host: registering the icon succeeds here, yet the watcher answers
// false when asked whether a host is registered. The program has to go by that answer, or a closed
// window would be hidden with no icon to bring it back.
TEST_F(PluginsE2E, WithoutATrayHostClosingTheWindowQuits) {
  // A watcher that no host has joined takes the icon, but nobody shows it.
  const char* lonely_watcher = R"PY(
from gi.repository import Gio, GLib
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
</interface></node>"""
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def on_call(conn, sender, path, iface, method, params, inv):
    inv.return_value(None)
    print("registered", flush=True)
info = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, lambda *a: GLib.Variant("b", False), None)
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                               lambda *a: print("ready", flush=True), None)
GLib.MainLoop().run()
)PY";
  // On the bus before the program starts, so the program finds a watcher when it sets up its icon.
  auto watcher = desktop.python("watcher", lonely_watcher);
  testsupport::Child program(desktop.program_argv(), desktop.env(site.origin(), ca.cert_file()));
  ASSERT_TRUE(testsupport::eventually([&] { return !site.reports("loaded").empty() || !program.running(); }, 60s))
      << program.stdout_text() << program.stderr_text();
  // The close comes only after the icon is registered, so it meets the case meant here, a watcher
  // without a host, and not a program still setting up.
  ASSERT_TRUE(
      testsupport::eventually([&] { return watcher->stdout_text().find("registered\n") != std::string::npos; }, 20s));

  // Close to tray is on, but with no tray to go to the close quits.
  desktop.eval("01-close", "call('plugin:window|close', {label: 'main'});");
  auto status = program.wait(30s);
  ASSERT_TRUE(status.has_value()) << "the close did not end the program\n" << program.stderr_text();
  EXPECT_EQ(*status, 0) << program.stderr_text();
}

TEST_F(PluginsE2E, WithoutASessionBusTheProgramRunsAlone) {
  auto env = desktop.env(site.origin(), ca.cert_file());
  // An address with no socket behind it, rather than none at all: with the variable unset, D-Bus
  // libraries may look for a bus elsewhere. env is this test's own copy, so desktop keeps its real
  // address.
  env.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (desktop.home() / "no-bus-here").string();
  testsupport::Child program(desktop.program_argv(), env);
  ASSERT_TRUE(testsupport::eventually([&] { return !site.reports("loaded").empty() || !program.running(); }, 60s))
      << program.stdout_text() << program.stderr_text();
  EXPECT_TRUE(program.running()) << program.stderr_text();
  EXPECT_TRUE(desktop.main_window_viewable());
  stop(program);
  // stop() has waited up to five seconds, so this checks that the program also obeys SIGTERM when
  // it has no bus.
  EXPECT_FALSE(program.running());
}

}  // namespace
