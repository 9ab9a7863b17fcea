// The whole program under a private X server and session bus, showing a loopback
// HTTPS site of the test's own: the site with the desktop's user agent, marker,
// "Updates" button and checked commands; and, with the site down, the built-in
// fallback page, whose "Try again" goes back to the site once it is up.
//
// The site page reports what it sees to the test server (POST /report): console
// output does not reach the test. Each test keeps a screenshot under
// build/test-artifacts/.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "testsupport/support.h"
#include "testsupport/tls.h"

namespace {

using namespace std::chrono_literals;
using base::json::Json;
namespace fs = std::filesystem;

const char* kSitePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Test site</title>
<style>body { background: #1d2a33; color: #fff; font: 16px sans-serif; margin: 0; padding: 60px; }</style>
</head><body><h1>The test site</h1><p id="state">checking</p>
<script>
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const post = (name, value) => fetch('/report', { method: 'POST', headers: { 'content-type': 'application/json' },
                                                 body: JSON.stringify({ name, value }) });
async function settle(p) {
  try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: String(e && e.message || e) }; }
}
(async function () {
  const d = window.__BRIGHTTARN_DESKTOP__;
  let changed = false;
  try { d.version = 'x'; changed = d.version === 'x'; } catch (_) {}
  await post('marker', d ? { app: d.app, version: d.version, commit: d.commit, nativeStream: d.nativeStream,
                             keys: Object.keys(d), frozen: Object.isFrozen(d) && !changed,
                             attr: document.documentElement.getAttribute('data-brighttarn-desktop') } : null);
  for (let i = 0; i < 50 && !document.getElementById('bt-desktop-update'); i++) await sleep(100);
  const b = document.getElementById('bt-desktop-update');
  await post('button', b ? { text: b.textContent, label: b.getAttribute('aria-label'), type: b.type,
                             right: getComputedStyle(b).right, top: getComputedStyle(b).top } : null);
  await post('ua', navigator.userAgent);
  const api = window.__BRIGHTTARN_SHELL__;
  const id = await settle(api.core.invoke('desktop_identity'));
  if (id.ok) id.keys = Object.keys(id.value);
  await post('identity', id);
  await post('retry', await settle(api.core.invoke('desktop_retry_site')));
  await post('unknown', await settle(api.core.invoke('desktop_not_a_command', {})));
  document.getElementById('state').textContent = 'done';
  await post('done', true);
})();
</script></body></html>
)HTML";

// The test's site: serves the page, records the user agent and the page's reports.
class TestSite {
 public:
  explicit TestSite(const testsupport::TestCa& ca) : svr_(ca.cert_file().c_str(), ca.key_file().c_str()) {
    svr_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu_);
        if (req.method == "GET") user_agents_.push_back(req.get_header_value("User-Agent"));
      }
      res.set_content(kSitePage, "text/html; charset=utf-8");
    });
    svr_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      Json j = Json::parse(req.body, nullptr, false);
      if (j.is_object() && j.contains("name") && j["name"].is_string()) {
        std::lock_guard g(mu_);
        reports_[j["name"].get<std::string>()] = j["value"];
      }
      res.status = 204;
    });
  }
  ~TestSite() { stop(); }

  void start(int port) {
    ASSERT_TRUE(svr_.bind_to_port("127.0.0.1", port)) << "port " << port;
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    ASSERT_TRUE(testsupport::eventually([&] { return svr_.is_running(); }, 5s));
  }
  void stop() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::optional<Json> report(const std::string& name) {
    std::lock_guard g(mu_);
    auto it = reports_.find(name);
    if (it == reports_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> user_agents() {
    std::lock_guard g(mu_);
    return user_agents_;
  }

 private:
  httplib::SSLServer svr_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Json> reports_;
  std::vector<std::string> user_agents_;
};

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The program under its own X server and session bus, with a home of its own.
class Program {
 public:
  Program(const std::string& origin, const fs::path& cert) : x_("1280x800x24") {
    if (!x_.ok()) return;
    for (const char* d : {"config", "data", "cache", "runtime", "control"}) fs::create_directories(home_ / d);
    fs::permissions(home_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    testsupport::Child::Options o;
    o.env = {
        {"DISPLAY", x_.display()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_CACHE_HOME", (home_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
        {"HOME", home_.path().string()},
        {"NO_AT_BRIDGE", "1"},
        {"BRIGHTTARN_TEST_SITE_ORIGIN", origin},
        {"BRIGHTTARN_TEST_SITE_CERT", cert.string()},
        {"BRIGHTTARN_TEST_CONTROL_DIR", (home_ / "control").string()},
    };
    o.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY",
                   "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    options_ = o;
    // The session bus's address is kept so a second launch can find this instance.
    std::string program = (testsupport::binary_dir() / "brighttarn-e2e").string();
    child_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"dbus-run-session", "--", "sh", "-c",
                                 "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0\"; echo $$ > \"$0.pid\"; exec \"$1\"",
                                 (home_ / "bus").string(), program},
        o);
  }
  // The program started again on the same display and session bus.
  testsupport::RunResult launch_again() {
    auto o = options_;
    o.unset_env.erase(std::remove(o.unset_env.begin(), o.unset_env.end(), "DBUS_SESSION_BUS_ADDRESS"), o.unset_env.end());
    o.env["DBUS_SESSION_BUS_ADDRESS"] = testsupport::read_file(home_ / "bus");
    return testsupport::run({(testsupport::binary_dir() / "brighttarn-e2e").string()}, 20s, o);
  }
  ~Program() {
    if (child_ && child_->running()) {
      ::kill(child_->pid(), SIGTERM);
      child_->wait(5s);
    }
  }
  bool ok() const { return x_.ok() && child_; }
  // Asks the program to end as the system would at logout; its exit status.
  std::optional<int> stop() {
    if (!child_) return std::nullopt;
    int pid = std::atoi(testsupport::read_file(home_ / "bus.pid").c_str());
    if (pid <= 0) return std::nullopt;
    ::kill(pid, SIGTERM);  // the program itself; the session bus ends with it
    return child_->wait(20s);
  }
  bool running() { return child_ && child_->running(); }
  std::string out() const { return child_ ? child_->stdout_text() : ""; }
  std::string err() const { return child_ ? child_->stderr_text() : ""; }
  bool saw_url(const std::string& url) const { return out().find("url " + url + "\n") != std::string::npos; }
  // Runs a script in the main window's page.
  void eval(const std::string& name, const std::string& script) {
    testsupport::write_file(home_ / "control" / (name + ".tmp"), script);
    fs::rename(home_ / "control" / (name + ".tmp"), home_ / "control" / (name + ".js"));
  }
  // A picture of the whole screen, kept as a test artifact.
  fs::path screenshot(const std::string& name) {
    fs::path dir = testsupport::binary_dir() / "test-artifacts";
    fs::create_directories(dir);
    fs::path file = dir / (name + ".png");
    auto r = testsupport::run({"import", "-display", x_.display(), "-window", "root", file.string()}, 20s);
    EXPECT_EQ(r.status, 0) << r.err;
    return file;
  }
  // The same, once the page has been painted: more colours than the bare window and
  // the empty screen (bounded; the last picture is kept either way).
  fs::path screenshot_when_drawn(const std::string& name) {
    fs::path file;
    testsupport::eventually(
        [&] {
          file = screenshot(name);
          auto r = testsupport::run({"convert", file.string(), "-format", "%k", "info:"}, 20s);
          return r.status == 0 && std::atoi(r.out.c_str()) > 8;
        },
        15s, 250ms);
    return file;
  }

 private:
  testsupport::Xvfb x_;
  testsupport::TempDir home_;
  testsupport::Child::Options options_;
  std::unique_ptr<testsupport::Child> child_;
};

class ShellE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "dbus-run-session", "import"})
      if (!testsupport::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }
  testsupport::TestCa ca;
};

TEST_F(ShellE2E, ShowsTheSiteWithTheDesktopsMarkerButtonAndCheckedCommands) {
  TestSite site(ca);
  int port = free_port();
  site.start(port);
  std::string origin = "https://127.0.0.1:" + std::to_string(port);
  Program program(origin, ca.cert_file());
  ASSERT_TRUE(program.ok());

  ASSERT_TRUE(testsupport::eventually([&] { return site.report("done").has_value() || !program.running(); }, 60s))
      << program.out() << program.err();
  ASSERT_TRUE(site.report("done").has_value()) << "the program ended early:\n" << program.out() << program.err();
  program.screenshot_when_drawn("shell_e2e_site");

  const std::string ua =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      "Safari/537.36 Edg/120.0.0.0 BrightTarnDesktop/0.1.3";
  ASSERT_FALSE(site.user_agents().empty());
  EXPECT_EQ(site.user_agents().front(), ua);
  EXPECT_EQ(*site.report("ua"), ua);

  Json marker = *site.report("marker");
  ASSERT_TRUE(marker.is_object()) << marker;
  EXPECT_EQ(marker["app"], "BrightTarn Desktop");
  EXPECT_EQ(marker["version"], "0.1.3");
  EXPECT_TRUE(marker["commit"].is_string() && !marker["commit"].get<std::string>().empty());
  EXPECT_EQ(marker["nativeStream"], true);
  EXPECT_EQ(marker["keys"], (Json{"app", "version", "commit", "nativeStream"}));
  EXPECT_EQ(marker["frozen"], true);
  EXPECT_EQ(marker["attr"], "");

  Json button = *site.report("button");
  ASSERT_TRUE(button.is_object()) << button;
  EXPECT_EQ(button["text"], "Updates");
  EXPECT_EQ(button["label"], "Check for updates");
  EXPECT_EQ(button["type"], "button");
  EXPECT_EQ(button["right"], "148px");
  EXPECT_EQ(button["top"], "0px");

  Json identity = *site.report("identity");
  ASSERT_EQ(identity["ok"], true) << identity;
  EXPECT_EQ(identity["value"]["app"], "BrightTarn Desktop");
  EXPECT_EQ(identity["value"]["version"], "0.1.3");
  EXPECT_EQ(identity["value"]["os"], "linux");
  EXPECT_EQ(identity["value"]["origin"], origin);
  EXPECT_EQ(identity["value"]["commit"], marker["commit"]);
  EXPECT_EQ(identity["keys"].size(), 13u) << identity["keys"];

  Json retry = *site.report("retry");
  EXPECT_EQ(retry["ok"], false) << "the site may not retry itself";
  EXPECT_NE(retry["error"].get<std::string>().find("desktop_retry_site not allowed"), std::string::npos) << retry;
  Json unknown = *site.report("unknown");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_NE(unknown["error"].get<std::string>().find("desktop_not_a_command"), std::string::npos) << unknown;

  // A second launch hands over to this instance and ends with 0; this one runs on.
  auto again = program.launch_again();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(program.running());
  EXPECT_EQ(site.user_agents().size(), 1u) << "the second launch showed no window of its own";

  // Asked to end, it ends cleanly.
  EXPECT_EQ(program.stop(), std::optional<int>(0)) << program.err();
}

TEST_F(ShellE2E, ShowsTheFallbackPageUntilTheSiteIsBack) {
  TestSite site(ca);
  int port = free_port();  // nothing listens there yet
  std::string origin = "https://127.0.0.1:" + std::to_string(port);
  Program program(origin, ca.cert_file());
  ASSERT_TRUE(program.ok());

  const std::string fallback = "brighttarn-local://localhost/index.html";
  ASSERT_TRUE(testsupport::eventually([&] { return program.saw_url(fallback) || !program.running(); }, 60s))
      << program.out() << program.err();
  ASSERT_TRUE(program.saw_url(fallback)) << program.out() << program.err();
  program.screenshot_when_drawn("shell_e2e_fallback");

  // The site comes back; "Try again" takes the window there.
  site.start(port);
  program.eval("01-retry", "document.getElementById('retry').click();");
  ASSERT_TRUE(testsupport::eventually([&] { return site.report("done").has_value() || !program.running(); }, 60s))
      << program.out() << program.err();
  ASSERT_TRUE(site.report("done").has_value()) << program.out() << program.err();
  EXPECT_TRUE(program.saw_url(origin + "/")) << program.out();
  program.screenshot_when_drawn("shell_e2e_back_on_site");
  EXPECT_EQ(site.report("identity").value()["ok"], true);
}

}  // namespace
