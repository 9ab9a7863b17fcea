#pragma once
// What the whole-program tests share: a loopback HTTPS site whose page reports to
// it, a free loopback port, and the program under an X server and session bus
// with a home of its own, driven through its control folder.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testsupport/support.h"
#include "testsupport/tls.h"

namespace e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The test's site: serves the page at "/", records the user agents that asked for it
// and the page's reports (POST /report with {name, value}). More routes may be added
// through server() before start().
class TestSite {
 public:
  TestSite(const testsupport::TestCa& ca, std::string page)
      : svr_(ca.cert_file().c_str(), ca.key_file().c_str()), page_(std::move(page)) {
    svr_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu_);
        if (req.method == "GET") user_agents_.push_back(req.get_header_value("User-Agent"));
      }
      res.set_content(page_, "text/html; charset=utf-8");
    });
    svr_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      auto j = base::json::Json::parse(req.body, nullptr, false);
      if (j.is_object() && j.contains("name") && j["name"].is_string()) {
        std::lock_guard g(mu_);
        reports_[j["name"].get<std::string>()] = j["value"];
      }
      res.status = 204;
    });
  }
  ~TestSite() { stop(); }

  httplib::SSLServer& server() { return svr_; }
  void start(int port) {
    // A reply's headers and body are written apart: without this the body waits
    // for the client's delayed ACK on a kept-alive connection.
    svr_.set_tcp_nodelay(true);
    ASSERT_TRUE(svr_.bind_to_port("127.0.0.1", port)) << "port " << port;
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    ASSERT_TRUE(testsupport::eventually([&] { return svr_.is_running(); }, 5s));
  }
  void stop() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::optional<base::json::Json> report(const std::string& name) {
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
  std::string page_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, base::json::Json> reports_;
  std::vector<std::string> user_agents_;
};

// A loopback port nothing listens on right now.
inline int free_port() {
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

// The program (the test build) under its own session bus, with a home of its own,
// on the given X display or, without one, on a private X server of its own.
class Program {
 public:
  // `prepare` runs on the home once its folders exist, before the program starts.
  Program(const std::string& origin, const fs::path& cert, std::optional<std::string> display = std::nullopt,
          const std::function<void(const fs::path& home)>& prepare = nullptr) {
    if (display) {
      display_ = *display;
    } else {
      x_ = std::make_unique<testsupport::Xvfb>("1280x800x24");
      if (!x_->ok()) return;
      display_ = x_->display();
    }
    for (const char* d : {"config", "data", "cache", "runtime", "control"}) fs::create_directories(home_ / d);
    fs::permissions(home_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    if (prepare) prepare(home_.path());
    testsupport::Child::Options o;
    o.env = {
        {"DISPLAY", display_},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_CACHE_HOME", (home_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
        {"HOME", home_.path().string()},
        {"NO_AT_BRIDGE", "1"},
        // The program's sound server is one that is not there: it never reaches the machine's own.
        {"PULSE_SERVER", "unix:" + (home_ / "runtime" / "no-sound-server").string()},
        {"BRIGHTTARN_TEST_SITE_ORIGIN", origin},
        {"BRIGHTTARN_TEST_SITE_CERT", cert.string()},
        {"BRIGHTTARN_TEST_CONTROL_DIR", (home_ / "control").string()},
    };
    o.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY",
                   "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    options_ = o;
    // The session bus's address is kept so a second launch can find this instance.
    child_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"dbus-run-session", "--", "sh", "-c",
                                 "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0\"; echo $$ > \"$0.pid\"; exec \"$1\"",
                                 (home_ / "bus").string(), program_file().string()},
        o);
  }
  ~Program() {
    if (child_ && child_->running()) {
      ::kill(child_->pid(), SIGTERM);
      child_->wait(5s);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  static fs::path program_file() { return testsupport::binary_dir() / "brighttarn-e2e"; }
  bool ok() const { return (!x_ || x_->ok()) && child_; }
  const std::string& display() const { return display_; }
  const fs::path& home() const { return home_.path(); }
  bool running() { return child_ && child_->running(); }
  std::string out() const { return child_ ? child_->stdout_text() : ""; }
  std::string err() const { return child_ ? child_->stderr_text() : ""; }
  bool saw_url(const std::string& url) const { return out().find("url " + url + "\n") != std::string::npos; }

  // The program started again on the same display and session bus.
  testsupport::RunResult launch_again() {
    auto o = options_;
    o.unset_env.erase(std::remove(o.unset_env.begin(), o.unset_env.end(), "DBUS_SESSION_BUS_ADDRESS"),
                      o.unset_env.end());
    o.env["DBUS_SESSION_BUS_ADDRESS"] = testsupport::read_file(home_ / "bus");
    return testsupport::run({program_file().string()}, 20s, o);
  }
  // Waits for the program to end by itself; its exit status.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (!child_) return std::nullopt;
    return child_->wait(limit);
  }
  // The address of the program's session bus, once the bus is up.
  std::string bus_address() {
    std::string a;
    testsupport::eventually(
        [&] {
          std::error_code ec;
          if (fs::file_size(home_ / "bus", ec) == 0 || ec) return false;
          a = testsupport::read_file(home_ / "bus");
          return !a.empty();
        },
        20s);
    return a;
  }
  // Asks the program to end as the system would at logout; its exit status.
  std::optional<int> stop() {
    if (!child_) return std::nullopt;
    int pid = std::atoi(testsupport::read_file(home_ / "bus.pid").c_str());
    if (pid <= 0) return std::nullopt;
    ::kill(pid, SIGTERM);  // the program itself; the session bus ends with it
    return child_->wait(20s);
  }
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
    auto r = testsupport::run({"import", "-display", display_, "-window", "root", file.string()}, 20s);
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
  std::unique_ptr<testsupport::Xvfb> x_;
  std::string display_;
  testsupport::TempDir home_;
  testsupport::Child::Options options_;
  std::unique_ptr<testsupport::Child> child_;
};

}  // namespace e2e
