// A whole stream through the program: under a private X server and session bus the
// program shows a loopback HTTPS site of the test's own whose page lists the
// windows, streams a window of the test's own X client, hears the stream's events,
// and stops it. The same site answers the engine's signalling and hands the offers
// to headless Chromium, which answers as the SFU would and decodes the pictures.
// More runs end the program during a live stream: from a tray host's "quit", by
// closing the window with no tray host, and with a stream stuck in its teardown.
// Built with the asan preset, the same tests check that the exit is clean under
// the sanitizers.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>

#include "e2e_support.h"
#include "platform/fake/x11_client.h"
#include "tray_host.h"

namespace {

using namespace std::chrono_literals;
using base::json::Json;
namespace fs = std::filesystem;

constexpr const char* kWindowTitle = "Stream Me Please";
constexpr const char* kTarnId = "room-7";
const std::string kPass = "Ab3_-" + std::string(38, 'q');

// The page: every step it takes is reported to /report as {name, value}; the start
// waits until the browser waits for offers (/may-start: Chromium is slow to start
// on a busy machine, and the site must answer the engine's offer within the
// program's 5-second deadline), the stop until the test says the browser has
// decoded enough (/may-stop).
std::string site_page() {
  return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Stream</title></head><body><p>streaming</p>
<script>
const post = (name, value) => fetch('/report', { method: 'POST', headers: { 'content-type': 'application/json' },
                                                 body: JSON.stringify({ name, value: value === undefined ? null : value }) });
const api = window.__BRIGHTTARN_SHELL__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function heard(name, ms) {
  let resolve, reject;
  const p = new Promise((a, b) => { resolve = a; reject = b; });
  const timer = setTimeout(() => reject(new Error('no ' + name + ' event in ' + ms + ' ms')), ms);
  await api.event.listen(name, (e) => { clearTimeout(timer); resolve(e.payload); });
  return p;
}
(async function () {
  try {
    const started = heard('stream_started', 180000);
    const quality = heard('stream_quality_changed', 180000);
    const stopped = heard('stream_stopped', 210000);
    started.catch(() => {}); quality.catch(() => {}); stopped.catch(() => {});
    const sources = await api.core.invoke('desktop_get_sources');
    const mine = (sources.windows || []).find((w) => w.title === )HTML" +
         std::string("'") + kWindowTitle + "'" + R"HTML();
    await post('source', mine || null);
    if (!mine) throw new Error('the test window is not listed: ' + JSON.stringify(sources));
    for (let i = 0; i < 1200; i++) {
      const r = await fetch('/may-start');
      if (r.status === 200) break;
      await sleep(100);
    }
    const status = await api.core.invoke('desktop_start_stream',
        { args: { tarnId: ')HTML" +
         kTarnId + "', sourceId: mine.id, pass: '" + kPass + R"HTML(' } });
    await post('start', status);
    await post('started', await started);
    await post('quality', await quality);
    for (let i = 0; i < 600; i++) {
      const r = await fetch('/may-stop');
      if (r.status === 200) break;
      await sleep(100);
    }
    await post('stop', await api.core.invoke('desktop_stop_stream'));
    await post('stopped', await stopped);
  } catch (e) {
    await post('error', String(e && e.message || e));
  }
})();
</script></body></html>
)HTML";
}

// The browser's side of the exchange (plain HTTP on loopback, as the peer script expects).
class BrowserSide {
 public:
  BrowserSide() {
    svr_.Get(R"(/offer/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      polled_ = true;
      auto it = offers_.find(std::stoi(req.matches[1]));
      if (it == offers_.end()) {
        res.status = 204;
        return;
      }
      res.set_content(it->second, "application/sdp");
    });
    svr_.Post(R"(/answer/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(m_);
        answers_[std::stoi(req.matches[1])] = req.body;
      }
      cv_.notify_all();
      res.set_content("ok", "text/plain");
    });
    svr_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      report_ = Json::parse(req.body, nullptr, false);
      res.set_content("ok", "text/plain");
    });
    svr_.Get("/finished", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_);
      res.status = finished_ ? 200 : 204;
    });
    svr_.set_tcp_nodelay(true);  // replies go out whole, not held by Nagle's algorithm
    port_ = svr_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~BrowserSide() {
    {
      std::lock_guard lock(m_);
      finished_ = true;
    }
    cv_.notify_all();
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Whether the browser has asked for an offer yet: it is up and waiting for them.
  bool polled() {
    std::lock_guard lock(m_);
    return polled_;
  }
  std::optional<std::string> offer_and_wait(int n, const std::string& sdp) {
    std::unique_lock lock(m_);
    offers_[n] = sdp;
    if (!cv_.wait_for(lock, 20s, [&] { return answers_.count(n) > 0 || finished_; }) || !answers_.count(n))
      return std::nullopt;
    return answers_[n];
  }
  Json report() {
    std::lock_guard lock(m_);
    return report_;
  }

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = -1;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<int, std::string> offers_, answers_;
  Json report_;
  bool finished_ = false;
  bool polled_ = false;
};

// The site: the page and its reports, the go-ahead for the page's stop, and the
// signalling endpoint, whose offers go to the browser.
class StreamSite {
 public:
  StreamSite(const testsupport::TestCa& ca, BrowserSide& browser) : site_(ca, site_page()), browser_(browser) {
    auto& svr = site_.server();
    svr.Get("/may-start",
            [this](const httplib::Request&, httplib::Response& res) { res.status = browser_.polled() ? 200 : 204; });
    svr.Get("/may-stop",
            [this](const httplib::Request&, httplib::Response& res) { res.status = may_stop_ ? 200 : 204; });
    svr.Post("/api/rooms/game-capture", [this](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body, nullptr, false);
      std::string op = body.is_object() ? body.value("op", "") : "";
      {
        std::lock_guard g(mu_);
        ops_.push_back(op);
      }
      Json reply = Json::object();
      if (op == "stop" && hold_stop_) {
        // A site that never answers the stop: the stream stays stuck in its teardown.
        for (int i = 0; i < 1200 && !released_; ++i) std::this_thread::sleep_for(50ms);
      }
      if (op == "redeem") {
        reply = Json{{"lease", "lease-xyz"},
                     {"publishId", "pub-1"},
                     {"roomId", kTarnId},
                     {"expiresInSeconds", 120},
                     {"heartbeatSeconds", 1}};
      } else if (op == "create" || op == "publish") {
        auto answer = browser_.offer_and_wait(op == "create" ? 1 : 2, body["offer"]["sdp"].get<std::string>());
        if (!answer) {
          res.status = 504;
          return;
        }
        reply = Json{{"answer", {{"sdp", *answer}, {"type", "answer"}}}};
        if (op == "publish") reply["videoTrack"] = "v-1", reply["audioTrack"] = "a-1";
      }
      res.set_content(reply.dump(), "application/json");
    });
    port_ = e2e::free_port();
    site_.start(port_);
  }
  ~StreamSite() { released_ = true; }
  int port() const { return port_; }
  void allow_stop() { may_stop_ = true; }
  void hold_stop() { hold_stop_ = true; }
  std::optional<Json> report(const std::string& name) { return site_.report(name); }
  std::vector<std::string> ops() {
    std::lock_guard g(mu_);
    return ops_;
  }

 private:
  e2e::TestSite site_;
  BrowserSide& browser_;
  int port_ = -1;
  std::atomic<bool> may_stop_{false};
  std::atomic<bool> hold_stop_{false}, released_{false};
  std::mutex mu_;
  std::vector<std::string> ops_;
};

// Keeps the window's picture changing, since capture only hands on changed pictures.
class Repainter {
 public:
  explicit Repainter(platform::fake::X11TestWindow& w)
      : thread_([this, &w] {
          uint32_t n = 0;
          while (!stop_) {
            n++;
            w.fill(((n * 37) & 0xFF) << 16 | ((n * 11) & 0xFF) << 8 | ((n * 5) & 0xFF));
            w.fill_rect(static_cast<int>(n * 8 % 1200), 300, 80, 80, 0xFFFFFF);
            std::this_thread::sleep_for(30ms);
          }
        }) {}
  ~Repainter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Everything a stream needs: an X server with the window to stream (a repainted
// window of a process of the test's that has become `sleep`), the browser side
// with headless Chromium, the site, and the program.
class StreamE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "dbus-run-session", "node"})
      if (!testsupport::have_program(p)) GTEST_SKIP() << p << " is not installed";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is missing";
    if (!fs::exists(testsupport::source_dir() / "tests" / "node" / "node_modules" / "playwright-core"))
      GTEST_SKIP() << "run npm ci in tests/node first";
    auto script = testsupport::source_dir() / "rtc" / "tests" / "chromium_peer.cjs";

    x_ = std::make_unique<testsupport::Xvfb>("1280x800x24");
    ASSERT_TRUE(x_->ok());
    sleeper_ = std::make_unique<testsupport::Child>(std::vector<std::string>{"sleep", "120"});
    const auto exe = "/proc/" + std::to_string(sleeper_->pid()) + "/exe";
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          std::error_code ec;
          return fs::read_symlink(exe, ec).filename() == "sleep";
        },
        10s));
    platform::fake::X11TestWindow::Options wo;
    wo.width = 1280;
    wo.height = 720;
    wo.title = kWindowTitle;
    wo.pid = static_cast<uint32_t>(sleeper_->pid());
    wo.rgb = 0x204080;
    window_ = std::make_unique<platform::fake::X11TestWindow>(x_->display(), wo);
    ASSERT_TRUE(window_->ok());
    repaint_ = std::make_unique<Repainter>(*window_);

    ASSERT_GT(browser_.port(), 0);
    site_ = std::make_unique<StreamSite>(ca_, browser_);
    ASSERT_GT(site_->port(), 0);
    chromium_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "node", script.string(), "http://127.0.0.1:" + std::to_string(browser_.port()), profile_.path().string()});
    program_ = std::make_unique<e2e::Program>("https://127.0.0.1:" + std::to_string(site_->port()), ca_.cert_file(),
                                              x_->display());
    ASSERT_TRUE(program_->ok());
  }
  void TearDown() override {
    program_.reset();
    chromium_.reset();
    repaint_.reset();
  }

  std::string context() {
    return "\nprogram:\n" + program_->out() + program_->err() + "\nbrowser:\n" + chromium_->stderr_text() +
           "\nsite ops: " + Json(site_->ops()).dump() + "\nerror: " + site_->report("error").value_or(Json()).dump();
  }
  bool wait_for(const std::string& name, std::chrono::milliseconds limit) {
    return testsupport::eventually(
               [&] {
                 return site_->report(name).has_value() || site_->report("error").has_value() || !program_->running();
               },
               limit) &&
           site_->report(name).has_value();
  }
  // The page has started the stream of the test's window and heard it go live.
  void go_live() {
    ASSERT_TRUE(wait_for("source", 40s)) << context();
    // The page starts once the browser is up (at most 120 s; see site_page()).
    ASSERT_TRUE(wait_for("start", 140s)) << context();
    ASSERT_TRUE(wait_for("started", 40s)) << context();
    ASSERT_TRUE(wait_for("quality", 20s)) << context();
  }
  // Chromium has decoded at least this many of the window's pictures.
  Json decoded(int frames) {
    Json report;
    testsupport::eventually(
        [&] {
          report = browser_.report();
          return report.is_object() && report["video"].is_object() && report["video"]["framesDecoded"].is_number() &&
                 report["video"]["framesDecoded"].get<int>() >= frames;
        },
        30s);
    return report;
  }
  int count_op(const std::string& op) {
    auto ops = site_->ops();
    return static_cast<int>(std::count(ops.begin(), ops.end(), op));
  }
  // The program ends by itself, soon and with status 0, after posting `stop`
  // once; a sanitizer build of it has reported nothing.
  void expect_clean_exit_after_stop(std::chrono::steady_clock::time_point asked) {
    auto status = program_->wait(30s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(status.has_value()) << "the program did not end" << context();
    EXPECT_EQ(*status, 0) << context();
    EXPECT_EQ(count_op("stop"), 1) << "the stream's stop did not reach the site before the exit" << context();
    EXPECT_EQ(program_->err().find("Sanitizer"), std::string::npos) << program_->err();
    EXPECT_EQ(program_->err().find("runtime error"), std::string::npos) << program_->err();
    EXPECT_FALSE(site_->report("stop").has_value()) << "the page's own stop was not what ended the stream";
    std::printf("the program ended %lld ms after it was asked to\n", static_cast<long long>(took.count()));
  }

  std::unique_ptr<testsupport::Xvfb> x_;
  std::unique_ptr<testsupport::Child> sleeper_;
  std::unique_ptr<platform::fake::X11TestWindow> window_;
  std::unique_ptr<Repainter> repaint_;
  BrowserSide browser_;
  testsupport::TestCa ca_;
  std::unique_ptr<StreamSite> site_;
  testsupport::TempDir profile_;
  std::unique_ptr<testsupport::Child> chromium_;
  std::unique_ptr<e2e::Program> program_;
};

TEST_F(StreamE2E, APageStreamsAWindowToChromiumAndStopsIt) {
  ASSERT_TRUE(wait_for("source", 40s)) << context();
  Json source = *site_->report("source");
  ASSERT_TRUE(source.is_object()) << context();
  EXPECT_EQ(source["id"], "w:" + std::to_string(sleeper_->pid()) + ":" + std::to_string(window_->id()));
  EXPECT_EQ(source["exe"], "sleep");
  EXPECT_EQ(source["width"], 1280);
  EXPECT_EQ(source["height"], 720);

  ASSERT_TRUE(wait_for("start", 140s)) << context();
  EXPECT_EQ((*site_->report("start"))["active"], true) << context();
  EXPECT_EQ((*site_->report("start"))["tarnId"], kTarnId);
  EXPECT_EQ((*site_->report("start"))["sourceId"], source["id"]);
  ASSERT_TRUE(wait_for("started", 40s)) << context();
  ASSERT_TRUE(wait_for("quality", 20s)) << context();

  // Chromium decodes the window's pictures.
  Json report = decoded(30);
  ASSERT_TRUE(report.is_object() && report["video"].is_object() && report["video"]["framesDecoded"].get<int>() >= 30)
      << report.dump() << context();
  EXPECT_EQ(report["video"]["frameWidth"], 1280) << report.dump();
  EXPECT_EQ(report["video"]["frameHeight"], 720) << report.dump();

  site_->allow_stop();
  ASSERT_TRUE(wait_for("stop", 20s)) << context();
  ASSERT_TRUE(wait_for("stopped", 30s)) << context();
  EXPECT_EQ(*site_->report("stopped"), (Json{{"failed", false}, {"reason", "you stopped it"}}));
  Json quality = *site_->report("quality");
  for (const char* key : {"health", "picture", "bitrateMbps"}) EXPECT_TRUE(quality.contains(key)) << quality.dump();
  for (const char* op : {"redeem", "create", "publish", "stop"})
    EXPECT_EQ(count_op(op), 1) << op << " in " << Json(site_->ops()).dump();
  EXPECT_FALSE(site_->report("error").has_value()) << context();
}

// "Quit BrightTarn" from a tray host's menu while the stream is live: the stream
// is stopped, the exit waits for it, the program ends with 0.
TEST_F(StreamE2E, QuittingFromTheTrayDuringALiveStreamStopsItAndExits) {
  std::string bus = program_->bus_address();
  ASSERT_FALSE(bus.empty()) << context();
  fs::path go = program_->home() / "go";
  fs::create_directories(go);
  testsupport::write_file(program_->home() / "tray_host.py", e2e::kTrayHost);
  testsupport::Child::Options o;
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus}};
  testsupport::Child host({"/usr/bin/python3", (program_->home() / "tray_host.py").string(), go.string()}, o);
  ASSERT_TRUE(testsupport::eventually([&] { return host.stdout_text().find("\"menu\"") != std::string::npos; }, 30s))
      << host.stdout_text() << host.stderr_text() << context();

  go_live();
  if (HasFatalFailure()) return;
  Json report = decoded(10);
  ASSERT_TRUE(report.is_object() && report["video"].is_object()) << report.dump() << context();

  auto asked = std::chrono::steady_clock::now();
  testsupport::write_file(go / "quit", "");
  expect_clean_exit_after_stop(asked);
  EXPECT_NE(host.stdout_text().find("clicked quit"), std::string::npos) << host.stdout_text();
}

// No tray host on the bus: closing the window during a live stream does what the
// tray's quit does, since a hidden window could not be found again.
TEST_F(StreamE2E, WithoutATrayHostClosingTheWindowStopsTheStreamAndExits) {
  go_live();
  if (HasFatalFailure()) return;
  auto asked = std::chrono::steady_clock::now();
  program_->eval("close", "window.__BRIGHTTARN_SHELL__.core.invoke('plugin:window|close', {label: 'main'});");
  expect_clean_exit_after_stop(asked);
}

// The site never answers the stream's stop, so its thread is stuck in teardown:
// the exit wait gives up after about three seconds and the program still ends
// with 0, leaving that thread alone.
TEST_F(StreamE2E, AStreamStuckStoppingDoesNotHoldUpTheExit) {
  site_->hold_stop();
  go_live();
  if (HasFatalFailure()) return;
  auto asked = std::chrono::steady_clock::now();
  program_->eval("close", "window.__BRIGHTTARN_SHELL__.core.invoke('plugin:window|close', {label: 'main'});");
  expect_clean_exit_after_stop(asked);
}

}  // namespace
