/*
 * Runs two local servers that meet in shared maps. The engine posts an offer to the HTTPS site,
 * whose handler stores it and blocks; the browser's page fetches it from the plain HTTP server and
 * posts an answer, which wakes the handler to reply. One mutex guards that exchange and another
 * the list of operations seen. A test constructs the session, checks that the servers are up,
 * calls start and then stop, and the destructor ends whatever is still running.
 */
#pragma once
// For whole-stream tests: a loopback HTTPS stand-in of the site whose `create`
// and `publish` hand the offers to headless Chromium, which answers as the SFU
// would, decodes the video and reports its receiving statistics; and the
// stream thread running the real engine on the test pattern against it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/net.h"
#include "tamarin/session.h"
#include "tamarin/signal.h"
#include "testsupport/support.h"
#include "testsupport/tls.h"

namespace tamarin::testing {

using namespace std::chrono_literals;
using base::json::Json;

// The reason the browser side cannot run here, or nothing.
inline std::optional<std::string> chromium_missing() {
  // Chromium is looked for at this one fixed path, so a copy installed elsewhere counts as
  // missing.
  if (!testsupport::have_program("node") || !std::filesystem::exists("/usr/bin/chromium"))
    return "node or chromium is missing";
  if (!std::filesystem::exists(testsupport::source_dir() / "tests" / "node" / "node_modules" / "playwright-core"))
    return "run npm ci in tests/node first";
  return std::nullopt;
}

class ChromiumSession {
 public:
  ChromiumSession() {
    browser_side_.Get(R"(/offer/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      // Set even when there is no offer yet: the request itself shows that the page is running,
      // which is what start waits for.
      browser_ready_ = true;
      auto it = offers_.find(std::stoi(req.matches[1]));
      if (it == offers_.end()) {
        res.status = 204;
        return;
      }
      res.set_content(it->second, "application/sdp");
    });
    browser_side_.Post(R"(/answer/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The inner scope releases the lock before the notify, so the woken handler can take it at
        // once.
        std::lock_guard lock(m_);
        answers_[std::stoi(req.matches[1])] = req.body;
      }
      cv_.notify_all();
      res.set_content("ok", "text/plain");
    });
    browser_side_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      // With exceptions off, a malformed body becomes a discarded value instead of throwing. It is
      // not an object, so frames_decoded then gives 0.
      report_ = Json::parse(req.body, nullptr, false);
      res.set_content("ok", "text/plain");
    });
    browser_side_.Get("/finished", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_);
      res.status = finished_ ? 200 : 204;
    });
    // Binding comes before the thread starts, so the port is known when start passes it to the
    // browser. A failed bind leaves no positive port, which servers_up reports.
    browser_port_ = browser_side_.bind_to_any_port("127.0.0.1");
    browser_thread_ = std::thread([this] { browser_side_.listen_after_bind(); });

    // Points HTTP clients that use the defaults at the test CA, so that they accept this site's
    // certificate. The destructor puts the defaults back.
    set_default_http_settings({5000ms, ca_.ca_file().string()});
    site_ = std::make_unique<httplib::SSLServer>(ca_.cert_file().c_str(), ca_.key_file().c_str());
    site_->Post("/api/rooms/game-capture", [this](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body, nullptr, false);
      std::string op = body.value("op", "");
      {
        // Has its own lock, released before the wait for the browser below, so count and ops do
        // not block while an offer is pending.
        std::lock_guard lock(site_mu_);
        ops_.push_back(op);
      }
      // An operation not named below is still recorded and gets this empty object with a success
      // status.
      Json reply = Json::object();
      if (op == "redeem") {
        reply = Json{{"lease", "lease-xyz"}, {"publishId", "pub-1"}, {"roomId", "room-7"},
                     {"expiresInSeconds", 120}, {"heartbeatSeconds", 1}};
      } else if (op == "create" || op == "publish") {
        // 1 and 2 are the numbers the browser uses in its offer and answer paths. This handler's
        // thread is held until the answer comes or the wait gives up.
        auto answer = offer_and_wait(op == "create" ? 1 : 2, body["offer"]["sdp"].get<std::string>());
        if (!answer) {
          res.status = 504;
          return;
        }
        reply = Json{{"answer", {{"sdp", *answer}, {"type", "answer"}}}};
        if (op == "publish") reply["videoTrack"] = "v-1", reply["audioTrack"] = "a-1";
      }
      res.set_content(reply.dump(), "application/json");
    });
    site_port_ = site_->bind_to_any_port("127.0.0.1");
    site_thread_ = std::thread([this] { site_->listen_after_bind(); });
  }

  ~ChromiumSession() {
    // True only if start launched the stream and stop did not join it. The stream goes first
    // because it uses the servers and members torn down below.
    if (stream_.joinable()) {
      running_->store(false);
      stream_.join();
    }
    {
      std::lock_guard lock(m_);
      // Frees a handler still inside offer_and_wait, which could otherwise hold up the site's
      // shutdown for the rest of its 20 seconds.
      finished_ = true;
    }
    cv_.notify_all();
    site_->stop();
    browser_side_.stop();
    if (site_thread_.joinable()) site_thread_.join();
    if (browser_thread_.joinable()) browser_thread_.join();
    set_default_http_settings({});
  }

  bool servers_up() const { return browser_port_ > 0 && site_port_ > 0; }

  // Starts Chromium and, once its page asks for an offer (a loaded machine can take
  // longer than the site's 5-second request limit to start a browser), the stream
  // thread with `sv` (addresses on 127.0.0.1 unless set). False when Chromium never came up.
  bool start(SessionServices sv, std::chrono::milliseconds browser_limit = 120s) {
    auto script = testsupport::source_dir() / "rtc" / "tests" / "chromium_peer.cjs";
    browser_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "node", script.string(), "http://127.0.0.1:" + std::to_string(browser_port_), profile_.path().string()});
    if (!testsupport::eventually(
            [&] {
              std::lock_guard lock(m_);
              return browser_ready_;
            },
            browser_limit))
      return false;
    if (!sv.rtc_settings.addresses) sv.rtc_settings.addresses = platform::net::loopback_addresses();
    // Stored in members because the stream thread goes on using the services after start has
    // returned.
    sv_ = std::move(sv);
    services_.run_session = session_runner(sv_);
    StreamThreadInput input;
    input.pass = std::string(43, 'k');
    input.site_origin = "https://127.0.0.1:" + std::to_string(site_port_);
    input.tarn_id = "room-7";
    input.build = "desktop-0.1.3-0123456789abcdef";
    input.resolver = [] { return base::Result<CaptureSource>(TestPattern{}); };
    input.log = new_log_sink(ring_);
    input.status = status_;
    input.started = [this] { started_++; };
    input.running = running_;
    // The lambda is mutable because it moves its captured input into the run.
    stream_ = std::thread([this, input = std::move(input)]() mutable {
      // The outcome is a plain integer, so it is written before done_ is set: whoever has seen
      // done_ true can read it without a race.
      outcome_ = run_stream_thread(std::move(input), services_);
      done_ = true;
    });
    return true;
  }

  // The shell's stop: clear the flag, mark the phase; true when the thread ended in time.
  bool stop(std::chrono::milliseconds limit = 20s) {
    running_->store(false);
    status_.write([](Snapshot& s) {
      // A stream that has already ended keeps its stopped phase instead of going back to stopping.
      if (s.phase != Phase::stopped) s.phase = Phase::stopping;
    });
    // On a timeout the thread stays joinable, and the destructor then waits for it without a
    // limit.
    if (!testsupport::eventually([&] { return done_.load(); }, limit)) return false;
    stream_.join();
    return true;
  }

  Json report() {
    std::lock_guard lock(m_);
    return report_;
  }
  int frames_decoded() {
    Json r = report();
    // Gives 0 until a report with a video object has come in, so a test can poll it from the
    // start.
    return r.is_object() && r["video"].is_object() ? r["video"]["framesDecoded"].get<int>() : 0;
  }
  Snapshot snapshot() const { return status_snapshot(status_); }
  std::vector<std::string> lines() const { return ring_.lines().value_or(std::vector<std::string>{}); }
  std::string log_text() const {
    std::string text;
    for (auto& l : lines()) text += l + "\n";
    return text;
  }
  std::string browser_errors() const { return browser_ ? browser_->stderr_text() : ""; }
  size_t count(const std::string& op) {
    std::lock_guard lock(site_mu_);
    return static_cast<size_t>(std::count(ops_.begin(), ops_.end(), op));
  }
  std::vector<std::string> ops() {
    std::lock_guard lock(site_mu_);
    return ops_;
  }
  int started() const { return started_.load(); }
  uint32_t outcome() const { return outcome_; }
  StatusCell& status() { return status_; }

 private:
  std::optional<std::string> offer_and_wait(int n, const std::string& sdp) {
    std::unique_lock lock(m_);
    offers_[n] = sdp;
    // The wait releases the lock, which lets the browser's handlers read the offer and store the
    // answer. A timeout gives nothing, and so does the session finishing, even if an answer is
    // already there.
    if (!cv_.wait_for(lock, 20s, [&] { return answers_.count(n) > 0 || finished_; }) || finished_)
      return std::nullopt;
    return answers_[n];
  }

  // Guards the offers, answers, report and the finished and ready flags, which server threads and
  // the test's thread both touch.
  std::mutex m_;
  std::condition_variable cv_;
  std::map<int, std::string> offers_, answers_;
  Json report_;
  bool finished_ = false;
  bool browser_ready_ = false;
  httplib::Server browser_side_;
  int browser_port_ = 0;
  std::thread browser_thread_;

  testsupport::TestCa ca_;
  std::unique_ptr<httplib::SSLServer> site_;
  int site_port_ = 0;
  std::thread site_thread_;
  std::mutex site_mu_;
  std::vector<std::string> ops_;

  testsupport::TempDir profile_;
  std::unique_ptr<testsupport::Child> browser_;
  SessionServices sv_;
  StreamThreadServices services_;
  LogRing ring_;
  StatusCell status_;
  // Shared with the stream thread's input; stop and the destructor clear it to ask the stream to
  // end.
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int> started_{0};
  std::atomic<bool> done_{false};
  // Stays 99 until the stream thread has returned, so it means something only after stop has
  // returned true.
  uint32_t outcome_ = 99;
  std::thread stream_;
};

}  // namespace tamarin::testing
