#pragma once
// For whole-session tests: a loopback HTTPS stand-in of the site whose `create`
// and `publish` hand the offers to headless Chromium, which answers as the SFU
// would, decodes what arrives and reports its receiving statistics.

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "tamarin/signal.h"
#include "testsupport/support.h"
#include "testsupport/tls.h"

namespace tamarin::testing {

class ChromiumFarEnd {
 public:
  using Json = base::json::Json;

  // Why the far end cannot run here; empty when it can.
  static std::string missing() {
    if (!testsupport::have_program("node") || !std::filesystem::exists("/usr/bin/chromium"))
      return "node or chromium is missing";
    if (!std::filesystem::exists(testsupport::source_dir() / "tests" / "node" / "node_modules" / "playwright-core"))
      return "run npm ci in tests/node first";
    return {};
  }

  ChromiumFarEnd() {
    using namespace std::chrono_literals;
    // The request itself marks the browser as ready, even when there is no offer yet and the reply
    // is 204.
    browser_side_.Get(R"(/offer/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      browser_ready_ = true;
      auto it = offers_.find(std::stoi(req.matches[1]));
      if (it == offers_.end()) {
        res.status = 204;
        return;
      }
      res.set_content(it->second, "application/sdp");
    });
    browser_side_.Post(R"(/answer/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      {
        // The inner scope releases the lock before notify_all, so the woken waiter can take it at
        // once.
        std::lock_guard lock(m_);
        answers_[std::stoi(req.matches[1])] = req.body;
      }
      cv_.notify_all();
      res.set_content("ok", "text/plain");
    });
    browser_side_.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      // With exceptions switched off, a malformed body is stored as a discarded value instead of
      // throwing inside the handler.
      report_ = Json::parse(req.body, nullptr, false);
      res.set_content("ok", "text/plain");
    });
    // Answers 204 while the test runs and 200 once the destructor has begun.
    browser_side_.Get("/finished", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_);
      res.status = finished_ ? 200 : 204;
    });
    // Binding comes before the thread starts because the browser's command line below needs the
    // port number.
    int browser_port = browser_side_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(browser_port, 0);
    browser_thread_ = std::thread([&] { browser_side_.listen_after_bind(); });

    // Gives the program's HTTP calls a 5-second limit and the test CA, which vouches for the
    // site's certificate. The destructor sets default-constructed settings, not whatever was in
    // force before.
    set_default_http_settings({5000ms, ca_.ca_file().string()});
    site_ = std::make_unique<httplib::SSLServer>(ca_.cert_file().c_str(), ca_.key_file().c_str());
    site_->Post("/api/rooms/game-capture", [&](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body, nullptr, false);
      std::string op = body.value("op", "");
      {
        // The lock covers only the record. The wait for Chromium's answer can last 20 seconds, and
        // count() and ops() must stay usable meanwhile.
        std::lock_guard lock(site_m_);
        ops_.push_back(op);
        if (op == "heartbeat") heartbeat_at_.push_back(base::now_unix_ms());
      }
      Json reply = Json::object();
      if (op == "redeem") {
        reply = Json{{"lease", "lease-xyz"}, {"publishId", "pub-1"}, {"roomId", "room-7"},
                     {"expiresInSeconds", 120}, {"heartbeatSeconds", 1}};
      } else if (op == "create" || op == "publish") {
        // Create is exchange 1 and publish is exchange 2, matching the numbers in the browser's
        // /offer and /answer paths. This blocks the handler's thread, and no answer becomes a 504.
        auto answer = offer_and_wait(op == "create" ? 1 : 2, body["offer"]["sdp"].get<std::string>());
        if (!answer) {
          res.status = 504;
          return;
        }
        reply = Json{{"answer", {{"sdp", *answer}, {"type", "answer"}}}};
        // The comma joins both assignments into one statement, so both depend on the if.
        if (op == "publish") reply["videoTrack"] = "v-1", reply["audioTrack"] = "a-1";
      }
      res.set_content(reply.dump(), "application/json");
    });
    site_port_ = site_->bind_to_any_port("127.0.0.1");
    EXPECT_GT(site_port_, 0);
    site_thread_ = std::thread([&] { site_->listen_after_bind(); });

    auto script = testsupport::source_dir() / "rtc" / "tests" / "chromium_peer.cjs";
    browser_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "node", script.string(), "http://127.0.0.1:" + std::to_string(browser_port), profile_.path().string()});
  }

  // Setting finished_ and notifying come first: a site handler still blocked in offer_and_wait
  // would otherwise hold up the join for as long as 20 seconds. The servers stop before their
  // threads are joined, since the listen calls return only then.
  ~ChromiumFarEnd() {
    {
      std::lock_guard lock(m_);
      finished_ = true;
    }
    cv_.notify_all();
    site_->stop();
    browser_side_.stop();
    if (site_thread_.joinable()) site_thread_.join();
    if (browser_thread_.joinable()) browser_thread_.join();
    set_default_http_settings({});
  }

  // The site's create answers with Chromium's answer within the program's
  // 5-second deadline: a test starts its stream only once the browser (slow to
  // start on a busy machine) waits for offers, so the answer is all that is left.
  bool wait_until_ready(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return testsupport::eventually(
        [&] {
          std::lock_guard lock(m_);
          return browser_ready_;
        },
        limit);
  }

  std::string site_origin() const { return "https://127.0.0.1:" + std::to_string(site_port_); }
  // Null until the first report arrives; a later report replaces the earlier one.
  Json report() {
    std::lock_guard lock(m_);
    return report_;
  }
  // Operations are recorded on arrival, so a create that ended in 504 counts too.
  int count(const std::string& op) {
    std::lock_guard lock(site_m_);
    return static_cast<int>(std::count(ops_.begin(), ops_.end(), op));
  }
  std::vector<std::string> ops() {
    std::lock_guard lock(site_m_);
    return ops_;
  }
  std::string browser_stderr() const { return browser_->stderr_text(); }

 private:
  std::optional<std::string> offer_and_wait(int n, const std::string& sdp) {
    std::unique_lock lock(m_);
    offers_[n] = sdp;
    // Waiting releases the mutex, which the browser's handlers need to read the offer and store
    // the answer.
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_.count(n) > 0 || finished_; }))
      return std::nullopt;
    // The wait also ends on shutdown, when there may be no answer.
    if (!answers_.count(n)) return std::nullopt;
    return answers_[n];
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<int, std::string> offers_, answers_;
  Json report_;
  bool finished_ = false;
  bool browser_ready_ = false;  // it asked for the first offer: Chromium is up
  httplib::Server browser_side_;
  std::thread browser_thread_;
  testsupport::TestCa ca_;
  std::unique_ptr<httplib::SSLServer> site_;
  int site_port_ = 0;
  std::thread site_thread_;
  std::mutex site_m_;
  std::vector<std::string> ops_;
  std::vector<uint64_t> heartbeat_at_;
  // Declared before browser_, so the directory is destroyed after the child process object that
  // was given its path.
  testsupport::TempDir profile_;
  std::unique_ptr<testsupport::Child> browser_;
};

}  // namespace tamarin::testing
