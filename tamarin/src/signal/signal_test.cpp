// The signalling client against a real HTTPS server on loopback.
#include "tamarin/signal.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "testsupport/support.h"
#include "testsupport/tls.h"

namespace tamarin {
namespace {

using base::json::Json;

// An HTTPS server on a free loopback port, served by its own thread for the object's lifetime.
// With stranger set it presents a certificate the client is expected to reject.
class Site {
 public:
  explicit Site(const testsupport::TestCa& ca, bool stranger = false)
      : server_(stranger ? ca.stranger_cert_file().c_str() : ca.cert_file().c_str(),
                stranger ? ca.stranger_key_file().c_str() : ca.key_file().c_str()) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor returns only once the server runs, so a first post cannot come too early and
    // stop() has a running server to end.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Site() {
    // listen_after_bind returns only after stop(), so joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  httplib::SSLServer& server() { return server_; }
  int port() const { return port_; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

class SignalTest : public ::testing::Test {
 protected:
  // Clients copy these defaults when made, so they are set before any test body creates one. The 2
  // s deadline bounds each post.
  void SetUp() override { set_default_http_settings({std::chrono::milliseconds(2000), ca_.ca_file().string()}); }
  // The defaults are global to the process; resetting them keeps this CA file out of other tests.
  void TearDown() override { set_default_http_settings({}); }
  testsupport::TestCa ca_;
};

TEST_F(SignalTest, BodiesAreCompactWithSortedKeys) {
  EXPECT_EQ(base::json::compact(redeem_body("P")), R"({"op":"redeem","pass":"P"})");
  EXPECT_EQ(base::json::compact(create_body("L", "v=0")),
            R"({"lease":"L","offer":{"sdp":"v=0","type":"offer"},"op":"create"})");
  // Only object keys are sorted. The tracks stay as pushed, video before audio, and within a track
  // kind comes before mid.
  EXPECT_EQ(
      base::json::compact(publish_body("L", "v=0", "2", "3")),
      R"({"lease":"L","offer":{"sdp":"v=0","type":"offer"},"op":"publish","tracks":[{"kind":"video","mid":"2"},{"kind":"audio","mid":"3"}]})");
  EXPECT_EQ(base::json::compact(heartbeat_body("L")), R"({"lease":"L","op":"heartbeat"})");
  EXPECT_EQ(base::json::compact(stop_body("L")), R"({"lease":"L","op":"stop"})");
}

TEST_F(SignalTest, PostsToTheEndpointAndReadsTheReply) {
  Site site(ca_);
  std::string seen_body, seen_type, seen_path;
  site.server().Post(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_type = req.get_header_value("Content-Type");
    seen_path = req.path;
    // The space after the object is allowed, unlike the trailing x in FailureTexts.
    res.set_content(R"({"lease":"L1","publishId":"P1","roomId":"R1","heartbeatSeconds":7} )", "application/json");
  });
  auto client = new_signal_client(site.origin());
  auto reply = signal_post(client, redeem_body("abc"));
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(seen_path, "/api/rooms/game-capture");
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_body, R"({"op":"redeem","pass":"abc"})");
  auto r = read_redemption(*reply);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->lease, "L1");
  EXPECT_EQ(r->heartbeatSeconds, 7u);

  // The origin is used exactly as given: a trailing slash doubles it.
  auto slashed = new_signal_client(site.origin() + "/");
  ASSERT_TRUE(signal_post(slashed, stop_body("L")).ok());
  EXPECT_EQ(seen_path, "//api/rooms/game-capture");
}

TEST_F(SignalTest, FailureTexts) {
  Site site(ca_);
  site.server().Post("/api/rooms/game-capture", [&](const httplib::Request& req, httplib::Response& res) {
    auto op = Json::parse(req.body)["pass"].get<std::string>();
    if (op == "empty") {
      res.status = 200;
    } else if (op == "gone") {
      res.status = 410;
      res.set_content(" gone \n", "text/plain");
    } else if (op == "huge") {
      res.status = 500;
      // One byte over the client's limit: the transfer is cut off, but the status has arrived and
      // still leads the message.
      res.set_content(std::string(10 * 1024 * 1024 + 1, 'x'), "text/plain");
    } else if (op == "trailing") {
      res.set_content("{} x", "application/json");
    } else if (op == "lines") {
      res.status = 403;
      res.set_content("bad\n  heartbeat refused: forged\x01", "text/plain");
    } else if (op == "long") {
      res.status = 400;
      res.set_content(std::string(2000, 'y'), "text/plain");
    }
  });
  auto client = new_signal_client(site.origin());
  auto post = [&](const char* what) { return signal_post(client, redeem_body(what)); };

  auto empty = post("empty");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message.rfind("unreadable answer: ", 0), 0u) << empty.error().message;
  EXPECT_EQ(post("gone").error().message, "410: gone");
  EXPECT_EQ(post("huge").error().message, "500: no body");
  EXPECT_EQ(post("trailing").error().message.rfind("unreadable answer: ", 0), 0u);
  // Site text cannot start a report line of its own, and is cut.
  EXPECT_EQ(post("lines").error().message, "403: bad   heartbeat refused: forged");
  // "400: " is 5 characters, followed by 512 of the 2000.
  EXPECT_EQ(post("long").error().message.size(), 5u + 512u);

  // Nobody listening: the client's own description.
  int closed_port;
  {
    // Started and torn down only to get a port that nothing listens on any more.
    Site gone(ca_);
    closed_port = gone.port();
  }
  auto nobody = new_signal_client("https://127.0.0.1:" + std::to_string(closed_port));
  auto refused = signal_post(nobody, stop_body("L"));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().message.empty());
  // Errors from an answer start with the status code, as in "410: gone"; a failed connection has
  // none, so no digit may lead.
  EXPECT_FALSE(isdigit(static_cast<unsigned char>(refused.error().message[0])));
}

TEST_F(SignalTest, TlsIsVerified) {
  Site stranger(ca_, /*stranger=*/true);
  // The reply {} would be a good answer, so the failure has to come from the connection.
  stranger.server().Post(
      ".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  auto client = new_signal_client(stranger.origin());
  EXPECT_FALSE(signal_post(client, stop_body("L")).ok());
}

TEST_F(SignalTest, RedirectsStayOnTheSite) {
  Site site(ca_);
  Site other(ca_);
  std::atomic<int> other_hits{0};
  other.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++other_hits;
    res.set_content("{}", "application/json");
  });
  site.server().Post("/api/rooms/game-capture", [&](const httplib::Request& req, httplib::Response& res) {
    // The lease value is part of the body, so a lease of "away" selects the redirect to the other
    // server.
    if (req.body.find("away") != std::string::npos) {
      res.set_redirect(other.origin() + "/steal", 307);
    } else {
      // A relative target: libcurl resolves it against the current URL, so the origin check sees
      // the same site.
      res.set_redirect("/moved", 307);
    }
  });
  std::string moved_body;
  site.server().Post("/moved", [&](const httplib::Request& req, httplib::Response& res) {
    moved_body = req.body;
    res.set_content(R"({"ok":true})", "application/json");
  });
  auto client = new_signal_client(site.origin());
  auto same = signal_post(client, heartbeat_body("L"));
  ASSERT_TRUE(same.ok()) << same.error().message;
  EXPECT_EQ(moved_body, R"({"lease":"L","op":"heartbeat"})");
  auto away = signal_post(client, heartbeat_body("away"));
  EXPECT_FALSE(away.ok());
  // The two sites differ only in their port. An error alone would not prove that the lease stayed
  // home, hence the hit count.
  EXPECT_EQ(other_hits.load(), 0);
}

TEST_F(SignalTest, TheDeadlineCoversEveryRedirect) {
  // Each hop answers within the deadline, six of them together do not.
  set_default_http_settings({std::chrono::milliseconds(1000), ca_.ca_file().string()});
  Site site(ca_);
  std::atomic<int> hops{0};
  site.server().Post(R"(/(api/rooms/game-capture|hop\d))", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int n = ++hops;
    // n starts at 1: the first five answers redirect to /hop1 to /hop5, and a sixth would succeed.
    if (n < 6)
      res.set_redirect("/hop" + std::to_string(n), 307);
    else
      res.set_content("{}", "application/json");
  });
  auto client = new_signal_client(site.origin());
  const auto start = std::chrono::steady_clock::now();
  auto reply = signal_post(client, heartbeat_body("L"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().message.find("timed out after"), std::string::npos) << reply.error().message;
  // The hops end at about 400 and 800 ms, and the third runs out of time at 1000 ms. With a fresh
  // second for each hop no single one would time out and all six would be served.
  EXPECT_LT(hops.load(), 6);
  EXPECT_LT(took, std::chrono::milliseconds(2400)) << "six hops of 400 ms were waited for";
}

TEST(Redemption, ReadsRequiredFieldsInOrderAndDefaultsTheCounts) {
  // A null error means the reply must read; for the failing cases the two counts are not looked
  // at. A float, a negative number and a string fall back to 5, while a plain 0 is kept.
  struct Case {
    const char* reply;
    const char* error;  // nullptr: reads
    uint64_t heartbeat;
    uint64_t expires;
  } cases[] = {
      {R"({"lease":"l","publishId":"p","roomId":"r"})", nullptr, 5, 0},
      {R"({"lease":"l","publishId":"p","roomId":"r","heartbeatSeconds":5.0})", nullptr, 5, 0},
      {R"({"lease":"l","publishId":"p","roomId":"r","heartbeatSeconds":-3})", nullptr, 5, 0},
      {R"({"lease":"l","publishId":"p","roomId":"r","heartbeatSeconds":"5"})", nullptr, 5, 0},
      {R"({"lease":"l","publishId":"p","roomId":"r","heartbeatSeconds":0,"expiresInSeconds":120})", nullptr, 0, 120},
      {R"({"lease":"l","roomId":"r"})", "no publishId in the answer", 0, 0},
      {R"({"lease":5,"publishId":"p","roomId":"r"})", "no lease in the answer", 0, 0},
      {R"(["l","p","r"])", "no lease in the answer", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = read_redemption(Json::parse(c.reply));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.reply;
      // Fields are read as lease, publishId, roomId, and the first bad one is named; a reply that
      // is an array fails at lease.
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.reply;
      EXPECT_EQ(r->heartbeatSeconds, c.heartbeat) << c.reply;
      EXPECT_EQ(r->expiresInSeconds, c.expires) << c.reply;
    }
  }
}

class Heartbeats : public SignalTest {
 protected:
  struct Run {
    std::vector<std::string> lines;
    std::mutex mutex;
  };
};

TEST_F(Heartbeats, BeatEveryIntervalAndEndOnARefusal) {
  Site site(ca_);
  std::atomic<int> beats{0};
  site.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.body, R"({"lease":"L","op":"heartbeat"})");
    // An empty 200 does not parse as JSON, so the third beat counts as refused and ends the loop.
    if (++beats >= 3) return;  // 200 with an empty body
    res.set_content("{}", "application/json");
  });
  Run run;
  // The interval of 0 is raised to 1, and with a second of 5 ms a beat goes out about every 5 ms.
  HeartbeatJob job{site.origin(), "L", std::make_shared<std::atomic<bool>>(true),
                   [&](std::string line) {
                     std::lock_guard<std::mutex> g(run.mutex);
                     run.lines.push_back(std::move(line));
                   },
                   0};
  auto t = base::spawn("heartbeat", 0, [job, &run] { heartbeat_loop(job, {}, std::chrono::milliseconds(5)); });
  ASSERT_TRUE(testsupport::eventually([&] { return t->is_finished(); }, std::chrono::seconds(20)));
  t->join();
  EXPECT_EQ(beats.load(), 3);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0].rfind("  heartbeat refused: unreadable answer: ", 0), 0u) << run.lines[0];
}

TEST_F(Heartbeats, ClearingTheFlagEndsTheSleepWithoutAPost) {
  Site site(ca_);
  std::atomic<int> beats{0};
  site.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++beats;
    res.set_content("{}", "application/json");
  });
  auto running = std::make_shared<std::atomic<bool>>(true);
  // The site asks for a huge interval; the flag and the waker still end the thread at once.
  HeartbeatJob job{site.origin(), "L", running, nullptr, 1'000'000'000};
  // The lambda's copy shares its state with this one, so the wake below reaches the sleeping loop.
  HeartbeatWaker waker;
  auto t = base::spawn("heartbeat", 0, [job, waker] { heartbeat_loop(job, waker); });
  // Gives the thread time to fall asleep. The result does not depend on it: the flag is tested
  // before the sleep, and a wake that came early is remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Cleared before the wake; the other way round, the woken loop could still find it set and post.
  running->store(false);
  waker.wake();
  ASSERT_TRUE(testsupport::eventually([&] { return t->is_finished(); }, std::chrono::seconds(5)));
  t->join();
  EXPECT_EQ(beats.load(), 0);
}

}  // namespace
}  // namespace tamarin
