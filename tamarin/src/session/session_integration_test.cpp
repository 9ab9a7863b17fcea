// A whole stream of the test pattern through the real engine: the real encoders,
// the real WebRTC stack on 127.0.0.1, and a loopback HTTPS stand-in of the site
// whose `create` and `publish` hand the offers to headless Chromium, which
// answers as the SFU would and decodes the video.

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/net.h"
#include "tamarin/session.h"
#include "tamarin/signal.h"
#include "testsupport/support.h"
#include "testsupport/tls.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

// The browser's side of the exchange (plain HTTP, as the peer script expects).
struct Exchange {
  std::mutex m;
  std::condition_variable cv;
  std::map<int, std::string> offers, answers;
  Json report;
  bool finished = false;
  bool browser_ready = false;  // it asked for the first offer: Chromium is up

  std::optional<std::string> offer_and_wait(int n, const std::string& sdp) {
    std::unique_lock lock(m);
    offers[n] = sdp;
    if (!cv.wait_for(lock, 20s, [&] { return answers.count(n) > 0; })) return std::nullopt;
    return answers[n];
  }
};

TEST(SessionIntegration, TheTestPatternReachesChromiumAndAStopEndsTheStreamInOrder) {
  if (!testsupport::have_program("node") || !std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "node or chromium is missing";
  auto script = testsupport::source_dir() / "rtc" / "tests" / "chromium_peer.cjs";
  auto modules = testsupport::source_dir() / "tests" / "node" / "node_modules" / "playwright-core";
  if (!std::filesystem::exists(modules)) GTEST_SKIP() << "run npm ci in tests/node first";

  Exchange ex;
  httplib::Server browser_side;
  browser_side.Get(R"(/offer/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(ex.m);
    ex.browser_ready = true;
    auto it = ex.offers.find(std::stoi(req.matches[1]));
    if (it == ex.offers.end()) {
      res.status = 204;
      return;
    }
    res.set_content(it->second, "application/sdp");
  });
  browser_side.Post(R"(/answer/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(ex.m);
      ex.answers[std::stoi(req.matches[1])] = req.body;
    }
    ex.cv.notify_all();
    res.set_content("ok", "text/plain");
  });
  browser_side.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(ex.m);
    ex.report = Json::parse(req.body, nullptr, false);
    res.set_content("ok", "text/plain");
  });
  browser_side.Get("/finished", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(ex.m);
    res.status = ex.finished ? 200 : 204;
  });
  int browser_port = browser_side.bind_to_any_port("127.0.0.1");
  ASSERT_GT(browser_port, 0);
  std::thread browser_thread([&] { browser_side.listen_after_bind(); });

  // The site.
  testsupport::TestCa ca;
  set_default_http_settings({5000ms, ca.ca_file().string()});
  httplib::SSLServer site(ca.cert_file().c_str(), ca.key_file().c_str());
  std::mutex site_mu;
  std::vector<std::string> ops;
  std::vector<uint64_t> heartbeat_at;
  auto count = [&](const std::string& op) {
    std::lock_guard lock(site_mu);
    return std::count(ops.begin(), ops.end(), op);
  };
  site.Post("/api/rooms/game-capture", [&](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    std::string op = body.value("op", "");
    {
      std::lock_guard lock(site_mu);
      ops.push_back(op);
      if (op == "heartbeat") heartbeat_at.push_back(base::now_unix_ms());
    }
    Json reply = Json::object();
    if (op == "redeem") {
      reply = Json{{"lease", "lease-xyz"}, {"publishId", "pub-1"}, {"roomId", "room-7"},
                   {"expiresInSeconds", 120}, {"heartbeatSeconds", 1}};
    } else if (op == "create" || op == "publish") {
      auto answer = ex.offer_and_wait(op == "create" ? 1 : 2, body["offer"]["sdp"].get<std::string>());
      if (!answer) {
        res.status = 504;
        return;
      }
      reply = Json{{"answer", {{"sdp", *answer}, {"type", "answer"}}}};
      if (op == "publish") reply["videoTrack"] = "v-1", reply["audioTrack"] = "a-1";
    }
    res.set_content(reply.dump(), "application/json");
  });
  int site_port = site.bind_to_any_port("127.0.0.1");
  ASSERT_GT(site_port, 0);
  std::thread site_thread([&] { site.listen_after_bind(); });

  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    {
      std::lock_guard lock(ex.m);
      ex.finished = true;
    }
    ex.cv.notify_all();
    site.stop();
    browser_side.stop();
    if (site_thread.joinable()) site_thread.join();
    if (browser_thread.joinable()) browser_thread.join();
    set_default_http_settings({});
  }};

  testsupport::TempDir profile;
  testsupport::Child browser(
      {"node", script.string(), "http://127.0.0.1:" + std::to_string(browser_port), profile.path().string()});
  // The site's create answers with Chromium's answer, within the program's
  // 5-second deadline: start the stream only once the browser (slow to start
  // on a busy machine) waits for offers, so the answer is all that is left.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        std::lock_guard lock(ex.m);
        return ex.browser_ready;
      },
      120s))
      << browser.stderr_text();

  // The stream thread's own body, with the session over the real engine.
  SessionServices sv;
  sv.rtc_settings.addresses = platform::net::loopback_addresses();
  sv.rtc_settings.connect_timeout = 15s;
  sv.timing.heartbeat_second = 200ms;
  StreamThreadServices services;
  services.run_session = session_runner(sv);

  LogRing ring;
  StatusCell status;
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int> started{0};
  StreamThreadInput input;
  input.pass = std::string(43, 'k');
  input.site_origin = "https://127.0.0.1:" + std::to_string(site_port);
  input.tarn_id = "room-7";
  input.build = "desktop-0.1.3-0123456789abcdef";
  input.resolver = [] { return base::Result<CaptureSource>(TestPattern{}); };
  input.log = new_log_sink(ring);
  input.status = status;
  input.started = [&] { started++; };
  input.running = running;
  std::atomic<bool> done{false};
  uint32_t outcome = 99;
  std::thread stream([&] {
    outcome = run_stream_thread(std::move(input), services);
    done = true;
  });

  Json report;
  bool decoded = testsupport::eventually(
      [&] {
        std::lock_guard lock(ex.m);
        report = ex.report;
        return report.is_object() && report["video"].is_object() &&
               report["video"]["framesDecoded"].get<int>() >= 60;
      },
      60s);
  if (!decoded) {
    running->store(false);
    stream.join();
    auto lines = ring.lines().value_or(std::vector<std::string>{});
    std::string text;
    for (auto& l : lines) text += l + "\n";
    FAIL() << report.dump() << "\n" << text << "\n" << browser.stderr_text();
  }
  EXPECT_EQ(report["video"]["frameWidth"].get<int>(), 1280);
  EXPECT_EQ(report["video"]["frameHeight"].get<int>(), 720);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(status_snapshot(status).phase, Phase::live);
  EXPECT_TRUE(testsupport::eventually([&] { return count("heartbeat") >= 1; }, 5s));

  // The shell's stop: clear the flag, mark the phase.
  running->store(false);
  status.write([](Snapshot& s) {
    if (s.phase != Phase::stopped) s.phase = Phase::stopping;
  });
  ASSERT_TRUE(testsupport::eventually([&] { return done.load(); }, 20s));
  stream.join();
  EXPECT_EQ(outcome, 1u);

  EXPECT_EQ(count("stop"), 1);
  EXPECT_EQ(count("redeem"), 1);
  EXPECT_EQ(count("create"), 1);
  EXPECT_EQ(count("publish"), 1);
  size_t heartbeats = count("heartbeat");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(static_cast<size_t>(count("heartbeat")), heartbeats) << "heartbeats end with the stream";
  {
    std::lock_guard lock(site_mu);
    auto stop_at = std::find(ops.begin(), ops.end(), "stop");
    EXPECT_EQ(std::find(stop_at, ops.end(), "heartbeat"), ops.end()) << "no heartbeat after stop";
  }

  Snapshot s = status_snapshot(status);
  EXPECT_EQ(s.phase, Phase::stopped);
  EXPECT_EQ(s.stopped_because, "you stopped it");
  EXPECT_FALSE(s.failed);
  EXPECT_GT(s.sent_frames, 60u);
  EXPECT_GT(s.video_packets, 60u);
  EXPECT_EQ(s.output_width, 1280u);

  auto lines = ring.lines().value_or(std::vector<std::string>{});
  std::string text;
  for (auto& l : lines) text += l + "\n";
  if (std::getenv("BT_SHOW_LOG")) std::cout << text;
  for (const char* want : {"  tracks  : v-1 / a-1", "  link    : connected", "  ---- what was actually sent ----",
                           "  framing        : AnnexB", "  ---- where the frames went ----",
                           "reached your Tarn."})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "\n  Stopped: you stopped it.\n");
  EXPECT_EQ(text.find("lease-xyz"), std::string::npos);
  EXPECT_EQ(text.find(std::string(43, 'k')), std::string::npos);
}

}  // namespace
}  // namespace tamarin
