#pragma once
// For integration tests of whole sessions: a loopback HTTPS stand-in of the
// site whose `create` and `publish` hand the offers to the SFU's far end
// (headless Chromium driven by rtc/tests/chromium_peer.cjs, or GStreamer's
// webrtcbin in rtc/tests/gst_peer.py; both answer and report alike), and the
// stream thread running the real engine (on the test pattern unless told)
// against it.
//
//   SfuFarEnd far;                       // site + browser, waits until the browser is up
//   SfuFarEnd far(FarEndPeer::gstreamer);  // webrtcbin instead
//   if (!far.usable()) GTEST_SKIP() << far.why_not();
//   far.heartbeat = [](httplib::Response& res) { res.status = 500; };  // optional
//   far.start_stream();
//   far.wait_decoded(60);                // frames Chromium decoded
//   far.stop_stream();                   // the shell's stop
//
// A test that drives a publisher of its own hands the far end its offers with
// answer() instead (the site's `create` is the first offer, `publish` the second).

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fake/net.h"
#include "platform/net.h"
#include "tamarin/session.h"
#include "tamarin/signal.h"
#include "testsupport/support.h"
#include "testsupport/tls.h"

namespace tamarin::testing {

using namespace std::chrono_literals;
using base::json::Json;

// gstreamer_lip_sync: webrtcbin reporting also what a receiver syncs sound and
// picture by (rtc/tests/gst_lip_sync.py).
enum class FarEndPeer { chromium, gstreamer, gstreamer_lip_sync };

class SfuFarEnd {
  template <class F>
  auto locked(F f) -> decltype(f()) {
    std::lock_guard lock(m_);
    return f();
  }

 public:
  // How the site answers a heartbeat (the default: an empty JSON object).
  std::function<void(httplib::Response&)> heartbeat;
  // What the far end is given of each offer and the engine of each answer (a
  // test's relay puts itself in the candidates' place, say); as they are when unset.
  std::function<std::string(const std::string&)> offer_to_far_end, answer_to_engine;

  explicit SfuFarEnd(FarEndPeer peer = FarEndPeer::chromium) {
    auto argv = peer_command(peer);
    if (argv.empty()) return;
    serve_browser();
    serve_site();
    argv.push_back("http://127.0.0.1:" + std::to_string(browser_port_));
    if (peer == FarEndPeer::chromium) argv.push_back(profile_.path().string());
    // The far end answers each offer while the site's request waits on it, within
    // the program's 5-second deadline: on a busy machine it gets the CPU first.
    if (geteuid() == 0 && testsupport::have_program("nice")) argv.insert(argv.begin(), {"nice", "-n", "-10"});
    browser_.emplace(std::move(argv));
    // The site's create answers with Chromium's answer, within the program's
    // 5-second signalling deadline: streaming starts only once the browser
    // (slow to start on a busy machine) waits for offers.
    ready_ = testsupport::eventually([&] { return locked([&] { return browser_polled_; }); }, 120s);
    if (!ready_) why_not_ = "the far end did not start: " + browser_->stderr_text();
  }

  ~SfuFarEnd() {
    if (stream_.joinable()) {
      running_->store(false);
      stream_.join();
    }
    locked([&] { finished_ = true; });
    cv_.notify_all();
    site_.stop();
    browser_side_.stop();
    if (site_thread_.joinable()) site_thread_.join();
    if (browser_thread_.joinable()) browser_thread_.join();
    set_default_http_settings({});
  }

  bool usable() const { return ready_; }
  const std::string& why_not() const { return why_not_; }

  // The stream of `resolver`'s source (the drawn test pattern unless given).
  void start_stream(SourceResolver resolver = {}, std::chrono::milliseconds connect_timeout = 15s) {
    SessionServices sv;
    sv.rtc_settings.addresses = platform::net::loopback_addresses();
    sv.rtc_settings.connect_timeout = connect_timeout;
    sv.timing.heartbeat_second = 200ms;
    StreamThreadServices services;
    services.run_session = session_runner(sv);
    StreamThreadInput input;
    input.pass = std::string(43, 'k');
    input.site_origin = site_origin();
    input.tarn_id = "room-7";
    input.build = "desktop-0.1.3-0123456789abcdef";
    input.resolver = resolver ? std::move(resolver) : [] { return base::Result<CaptureSource>(TestPattern{}); };
    input.log = new_log_sink(ring_);
    input.status = status_;
    input.started = [this] { started_++; };
    input.running = running_;
    stream_ = std::thread([this, input = std::move(input), services = std::move(services)]() mutable {
      outcome_ = run_stream_thread(std::move(input), services);
      done_ = true;
    });
  }

  // The session itself (no stream thread around it) on the test pattern, with
  // what the test changes in its request: another sound source, say.
  void start_session(const std::function<void(SessionRequest&)>& adjust) {
    SessionServices sv;
    sv.rtc_settings.addresses = platform::net::loopback_addresses();
    sv.rtc_settings.connect_timeout = 15s;
    sv.timing.heartbeat_second = 200ms;
    SessionRequest request;
    request.source_label = "the test pattern";
    request.pass = std::string(43, 'k');
    request.site_origin = site_origin();
    request.build = "desktop-0.1.3-0123456789abcdef";
    request.tarn_id = "room-7";
    request.source = TestPattern{};
    adjust(request);
    stream_ = std::thread([this, request = std::move(request), sv = std::move(sv)]() mutable {
      outcome_ = run_session(
                     std::move(request), LastLineSink(new_log_sink(ring_)), running_, status_, [] {}, sv)
                     ? 1
                     : 0;
      done_ = true;
    });
  }

  // The far end's answer to the n-th offer, or nothing when it gave none in time.
  std::optional<std::string> answer(int n, const std::string& offer) { return offer_and_wait(n, offer); }

  std::string site_origin() const { return "https://127.0.0.1:" + std::to_string(site_port_); }

  // The latest statistics Chromium reported.
  Json report() {
    return locked([&] { return report_; });
  }
  int frames_decoded() {
    Json r = report();
    if (!r.is_object() || !r["video"].is_object() || !r["video"]["framesDecoded"].is_number()) return 0;
    return r["video"]["framesDecoded"].get<int>();
  }
  // The size of the pictures Chromium decodes (its video's frameWidth and
  // frameHeight), 0 x 0 before the first.
  std::pair<int, int> decoded_size() {
    Json r = report();
    if (!r.is_object() || !r["video"].is_object()) return {0, 0};
    return {r["video"].value("frameWidth", 0), r["video"].value("frameHeight", 0)};
  }
  bool wait_decoded(int frames, std::chrono::milliseconds limit = 60s) {
    return testsupport::eventually([&] { return frames_decoded() >= frames; }, limit);
  }

  // The shell's stop: clear the flag, mark the phase, wait for the thread.
  bool stop_stream(std::chrono::milliseconds limit = 20s) {
    running_->store(false);
    status_.write([](Snapshot& s) {
      if (s.phase != Phase::stopped) s.phase = Phase::stopping;
    });
    return wait_ended(limit);
  }
  bool wait_ended(std::chrono::milliseconds limit) {
    if (!testsupport::eventually([&] { return done_.load(); }, limit)) return false;
    stream_.join();
    return true;
  }

  // The browser goes away without a word (its process is killed).
  void kill_browser() { browser_.reset(); }

  size_t count(const std::string& op) {
    return locked([&] { return size_t(std::count(ops_.begin(), ops_.end(), op)); });
  }
  std::vector<std::string> ops() {
    return locked([&] { return ops_; });
  }
  std::string log_text() {
    std::string text;
    for (auto& l : ring_.lines().value_or(std::vector<std::string>{})) text += l + "\n";
    return text;
  }
  std::vector<std::string> log_lines() { return ring_.lines().value_or(std::vector<std::string>{}); }
  std::string browser_stderr() { return browser_ ? browser_->stderr_text() : ""; }
  Snapshot snapshot() { return status_snapshot(status_); }
  uint32_t outcome() const { return outcome_; }
  int started() const { return started_.load(); }

 private:
  // The far end's program (its arguments but the exchange's address and the
  // browser's profile), or nothing with why_not_ set.
  std::vector<std::string> peer_command(FarEndPeer peer) {
    const auto tests = testsupport::source_dir() / "rtc" / "tests";
    if (peer == FarEndPeer::gstreamer || peer == FarEndPeer::gstreamer_lip_sync) {
      const std::string python = "/usr/bin/python3";
      const auto script = tests / (peer == FarEndPeer::gstreamer ? "gst_peer.py" : "gst_lip_sync.py");
      auto check = std::filesystem::exists(python) ? testsupport::run({python, script.string(), "--check"}, 60s)
                                                   : testsupport::RunResult{};
      if (check.status != 0) {
        why_not_ = "GStreamer's webrtcbin is not usable: " + (check.err.empty() ? python + " is missing" : check.err);
        return {};
      }
      return {python, script.string()};
    }
    if (!testsupport::have_program("node") || !std::filesystem::exists("/usr/bin/chromium")) {
      why_not_ = "node or chromium is missing";
      return {};
    }
    if (!std::filesystem::exists(testsupport::source_dir() / "tests" / "node" / "node_modules" / "playwright-core")) {
      why_not_ = "run npm ci in tests/node first";
      return {};
    }
    return {"node", (tests / "chromium_peer.cjs").string()};
  }

  std::optional<std::string> offer_and_wait(int n, const std::string& sdp) {
    std::unique_lock lock(m_);
    offers_[n] = sdp;
    if (!cv_.wait_for(lock, 20s, [&] { return answers_.count(n) > 0 || finished_; }) || !answers_.count(n))
      return std::nullopt;
    return answers_[n];
  }

  void serve_browser() {
    browser_side_.Get(R"(/offer/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      browser_polled_ = true;
      auto it = offers_.find(std::stoi(req.matches[1]));
      if (it == offers_.end()) {
        res.status = 204;
        return;
      }
      res.set_content(it->second, "application/sdp");
    });
    browser_side_.Post(R"(/answer/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      locked([&] { answers_[std::stoi(req.matches[1])] = req.body; });
      cv_.notify_all();
      res.set_content("ok", "text/plain");
    });
    browser_side_.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
      locked([&] { report_ = Json::parse(req.body, nullptr, false); });
      res.set_content("ok", "text/plain");
    });
    browser_side_.Get("/finished", [&](const httplib::Request&, httplib::Response& res) {
      res.status = locked([&] { return finished_; }) ? 200 : 204;
    });
    browser_side_.set_tcp_nodelay(true);  // see serve_site
    browser_port_ = browser_side_.bind_to_any_port("127.0.0.1");
    browser_thread_ = std::thread([&] { browser_side_.listen_after_bind(); });
  }

  void serve_site() {
    set_default_http_settings({5000ms, ca_.ca_file().string()});
    site_.Post("/api/rooms/game-capture", [&](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body, nullptr, false);
      std::string op = body.value("op", "");
      locked([&] { ops_.push_back(op); });
      Json reply = Json::object();
      if (op == "redeem") {
        reply = Json{{"lease", "lease-xyz"},
                     {"publishId", "pub-1"},
                     {"roomId", "room-7"},
                     {"expiresInSeconds", 120},
                     {"heartbeatSeconds", 1}};
      } else if (op == "create" || op == "publish") {
        std::string offer = body["offer"]["sdp"].get<std::string>();
        if (offer_to_far_end) offer = offer_to_far_end(offer);
        auto answer = offer_and_wait(op == "create" ? 1 : 2, offer);
        if (!answer) {
          res.status = 504;
          return;
        }
        if (answer_to_engine) *answer = answer_to_engine(*answer);
        reply = Json{{"answer", {{"sdp", *answer}, {"type", "answer"}}}};
        if (op == "publish") reply["videoTrack"] = "v-1", reply["audioTrack"] = "a-1";
      } else if (op == "heartbeat" && heartbeat) {
        heartbeat(res);
        return;
      }
      res.set_content(reply.dump(), "application/json");
    });
    // httplib writes a reply's headers and its body apart; with Nagle's algorithm on
    // a kept-alive connection the body then waits for the client's delayed ACK
    // (40 ms and more), inside the program's signalling deadline.
    site_.set_tcp_nodelay(true);
    site_port_ = site_.bind_to_any_port("127.0.0.1");
    site_thread_ = std::thread([&] { site_.listen_after_bind(); });
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<int, std::string> offers_, answers_;
  Json report_;
  bool finished_ = false;
  bool browser_polled_ = false;
  std::vector<std::string> ops_;

  testsupport::TestCa ca_;
  httplib::Server browser_side_;
  httplib::SSLServer site_{ca_.cert_file().c_str(), ca_.key_file().c_str()};
  int browser_port_ = 0, site_port_ = 0;
  std::thread browser_thread_, site_thread_;
  testsupport::TempDir profile_;
  std::optional<testsupport::Child> browser_;
  bool ready_ = false;
  std::string why_not_;

  LogRing ring_;
  StatusCell status_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int> started_{0};
  std::atomic<bool> done_{false};
  uint32_t outcome_ = 99;
  std::thread stream_;
};

}  // namespace tamarin::testing
