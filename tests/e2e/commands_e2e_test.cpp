// The whole program under a private X server and session bus, showing a loopback
// HTTPS site of the test's own whose page calls every page command that needs no
// stream and reports each answer's JSON text back to the test server, so the test
// sees the records exactly as the page does, key order included.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "testsupport/support.h"
#include "testsupport/tls.h"

namespace {

using namespace std::chrono_literals;
using base::json::Json;
using base::json::Ordered;
namespace fs = std::filesystem;

// Each call reports {ok, text} where text is JSON.stringify of the answer (the
// page's own view of the record, keys in the order they arrived) or the error.
const char* kSitePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Commands</title></head><body><p id="state">calling</p>
<script>
const post = (name, value) => fetch('/report', { method: 'POST', headers: { 'content-type': 'application/json' },
                                                 body: JSON.stringify({ name, value }) });
async function call(name, args) {
  const api = window.__BRIGHTTARN_SHELL__;
  try {
    const v = await api.core.invoke(name, args || {});
    await post(name, { ok: true, text: JSON.stringify(v) });
  } catch (e) {
    await post(name, { ok: false, text: String(e && e.message || e) });
  }
}
(async function () {
  await call('desktop_identity');
  await call('desktop_stream_status');
  await call('desktop_preview_frame');
  await call('desktop_report_receiver', { reading: { viewerId: 'page-viewer', decodedFps: 60, codec: 'H264' } });
  await call('desktop_get_media_diagnostics');
  await call('desktop_get_settings');
  await call('desktop_set_settings', { next: { closeToTray: false, launchAtLogin: false } });
  await call('desktop_lightweight_measure');
  await call('desktop_performance_mode');
  await call('desktop_set_activity', { args: { activity: 'watch' } });
  await call('desktop_notify', { args: { title: '   ', body: 'nobody' } });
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
    std::string program = (testsupport::binary_dir() / "brighttarn-e2e").string();
    child_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"dbus-run-session", "--", "sh", "-c",
                                 "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0\"; echo $$ > \"$0.pid\"; exec \"$1\"",
                                 (home_ / "bus").string(), program},
        o);
  }
  ~Program() {
    if (child_ && child_->running()) {
      ::kill(child_->pid(), SIGTERM);
      child_->wait(5s);
    }
  }
  bool ok() const { return x_.ok() && child_; }
  bool running() { return child_ && child_->running(); }
  std::string out() const { return child_ ? child_->stdout_text() : ""; }
  std::string err() const { return child_ ? child_->stderr_text() : ""; }
  const fs::path& home() const { return home_.path(); }

 private:
  testsupport::Xvfb x_;
  testsupport::TempDir home_;
  std::unique_ptr<testsupport::Child> child_;
};

class CommandsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "dbus-run-session"})
      if (!testsupport::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }
  testsupport::TestCa ca;
};

std::vector<std::string> keys_of(const Ordered& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(CommandsE2E, APageGetsEveryNoStreamRecord) {
  TestSite site(ca);
  int port = free_port();
  site.start(port);
  std::string origin = "https://127.0.0.1:" + std::to_string(port);
  Program program(origin, ca.cert_file());
  ASSERT_TRUE(program.ok());
  ASSERT_TRUE(testsupport::eventually([&] { return site.report("done").has_value() || !program.running(); }, 60s))
      << program.out() << program.err();
  ASSERT_TRUE(site.report("done").has_value()) << "the program ended early:\n" << program.out() << program.err();

  // The answer's JSON text as the page saw it, read back with its key order.
  auto answer = [&](const std::string& name) -> Ordered {
    auto r = site.report(name);
    EXPECT_TRUE(r.has_value()) << name;
    if (!r) return Ordered();
    EXPECT_EQ((*r)["ok"], true) << name << ": " << *r;
    return Ordered::parse((*r)["text"].get<std::string>());
  };

  Ordered identity = answer("desktop_identity");
  EXPECT_EQ(keys_of(identity),
            (std::vector<std::string>{"app", "version", "commit", "builtUnix", "built", "autotuneBehaviourHash",
                                      "mediaCoreHash", "desktopShellHash", "arch", "os", "osVersion", "debug",
                                      "origin"}));
  EXPECT_EQ(identity["origin"], origin);

  Ordered status = answer("desktop_stream_status");
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"active", "tarnId", "sourceId", "snapshot", "healthLabel",
                                                       "picture", "bitrateMbps"}));
  EXPECT_EQ(status["active"], false);
  EXPECT_EQ(status["snapshot"].size(), 55u);
  EXPECT_EQ(keys_of(status["snapshot"]).front(), "phase");
  EXPECT_EQ(keys_of(status["snapshot"]).back(), "updatedMs");
  EXPECT_EQ(status["healthLabel"], "Starting");

  EXPECT_TRUE(answer("desktop_preview_frame").is_null());
  EXPECT_EQ(answer("desktop_report_receiver"), "stored");

  Ordered diag = answer("desktop_get_media_diagnostics");
  EXPECT_EQ(keys_of(diag), (std::vector<std::string>{"text", "identity", "status", "receivers", "process"}));
  const std::string text = diag["text"];
  EXPECT_EQ(text.rfind("BrightTarn Desktop 0.1.3 (", 0), 0u) << text;
  EXPECT_NE(text.find("\nreceiver page-vie : decoded 60.0 fps"), std::string::npos) << text;
  EXPECT_NE(text.find(" H264, 0s ago\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 30), "---- what the engine said ----");
  ASSERT_EQ(diag["receivers"].size(), 1u);
  EXPECT_EQ(keys_of(diag["receivers"][0]), (std::vector<std::string>{"reading", "receivedAtMs"}));
  EXPECT_EQ(diag["receivers"][0]["reading"].size(), 17u);

  EXPECT_EQ(base::json::compact(answer("desktop_get_settings")), R"({"closeToTray":true,"launchAtLogin":false})");
  // Launch at login may not be applicable on this machine; the settings are saved either way.
  auto set = site.report("desktop_set_settings");
  ASSERT_TRUE(set.has_value());
  if ((*set)["ok"] == true) {
    EXPECT_EQ((*set)["text"], R"({"closeToTray":false,"launchAtLogin":false})");
  } else {
    EXPECT_EQ((*set)["text"].get<std::string>().rfind(
                  "the setting was saved but the system would not apply launch at login: ", 0),
              0u)
        << *set;
  }
  EXPECT_EQ(testsupport::read_file(program.home() / "config" / "app.brighttarn.desktop" / "settings.json"),
            "{\n  \"closeToTray\": false,\n  \"launchAtLogin\": false\n}");

  Ordered facts = answer("desktop_lightweight_measure");
  EXPECT_EQ(keys_of(facts), (std::vector<std::string>{"pid", "workingSetBytes", "privateBytes", "peakWorkingSetBytes",
                                                      "handles", "threads", "cpuMs", "note"}));
  EXPECT_GT(facts["threads"].get<uint32_t>(), 1u);
  EXPECT_GT(facts["workingSetBytes"].get<uint64_t>(), 0u);

  Ordered mode = answer("desktop_performance_mode");
  EXPECT_EQ(keys_of(mode), (std::vector<std::string>{"mode", "label", "budget"}));
  EXPECT_EQ(keys_of(mode["budget"]), (std::vector<std::string>{"webviewVisible", "memoryLow", "decorativeMotion",
                                                               "engineAllowed", "attribute"}));
  EXPECT_EQ(base::json::compact(answer("desktop_set_activity")),
            R"({"mode":"watch","label":"WATCH","budget":{"webviewVisible":true,"memoryLow":false,)"
            R"("decorativeMotion":false,"engineAllowed":false,"attribute":"watch"}})");

  auto notify = site.report("desktop_notify");
  ASSERT_TRUE(notify.has_value());
  EXPECT_EQ((*notify)["ok"], false);
  EXPECT_EQ((*notify)["text"], "a notification needs a title");
}

}  // namespace
