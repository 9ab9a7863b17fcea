// The Janus SFU (videoroom plugin, HTTP transport) takes both of our offers and a
// headless Chromium subscriber decodes our H.264 through it. Janus leaves loopback
// interfaces out, so the test makes a network namespace of its own: it runs itself
// again under `unshare -n`, puts 127.0.0.2 on a veth device there, and everything
// (Janus, our connection, Chromium) lives inside it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/fake/net.h"
#include "rtc/tests/interop_support.h"
#include "testsupport/netns.h"

namespace {

using namespace rtc;
using namespace interop;
using namespace std::chrono_literals;

constexpr int kRoom = 1234;

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
}

// Writes three files into one directory, and the main one names that directory as configs_folder
// so that Janus finds the other two. The disable lists leave out the videoroom plugin and the HTTP
// transport, which keeps those two loaded. The port, the base path and the ICE address are
// repeated in the Janus class, the veth setup and the fake address source, so a change here has to
// be made there too.
void write_janus_config(const std::filesystem::path& dir) {
  const std::string lib = "/usr/lib/x86_64-linux-gnu/janus";
  write(
      dir / "janus.jcfg",
      "general: {\n"
      "  configs_folder = \"" +
          dir.string() +
          "\"\n"
          "  plugins_folder = \"" +
          lib +
          "/plugins\"\n"
          "  transports_folder = \"" +
          lib +
          "/transports\"\n"
          "  events_folder = \"" +
          lib +
          "/events\"\n"
          "  loggers_folder = \"" +
          lib +
          "/loggers\"\n"
          "  debug_level = 4\n"
          "}\n"
          "nat: {\n  ignore_mdns = true\n  ice_enforce_list = \"127.0.0.2\"\n}\n"
          "plugins: {\n  disable = \"libjanus_audiobridge.so,libjanus_duktape.so,libjanus_echotest.so,libjanus_lua.so,"
          "libjanus_nosip.so,libjanus_recordplay.so,libjanus_sip.so,libjanus_streaming.so,libjanus_textroom.so,"
          "libjanus_videocall.so,libjanus_voicemail.so\"\n}\n"
          "transports: {\n  disable = \"libjanus_mqtt.so,libjanus_nanomsg.so,libjanus_pfunix.so,libjanus_rabbitmq.so,"
          "libjanus_websockets.so\"\n}\n"
          "events: {\n  broadcast = false\n  disable = "
          "\"libjanus_gelfevh.so,libjanus_mqttevh.so,libjanus_nanomsgevh.so,"
          "libjanus_rabbitmqevh.so,libjanus_sampleevh.so,libjanus_wsevh.so\"\n}\n"
          "loggers: {\n  disable = \"libjanus_jsonlog.so\"\n}\n");
  write(dir / "janus.transport.http.jcfg",
        "general: {\n  json = \"plain\"\n  base_path = \"/janus\"\n  http = true\n  port = 8088\n  https = false\n}\n"
        "admin: {\n  admin_http = false\n}\n");
  write(dir / "janus.plugin.videoroom.jcfg",
        "room-" + std::to_string(kRoom) +
            ": {\n  description = \"interop\"\n  publishers = 4\n  videocodec = \"h264\"\n  h264_profile = \"42e01f\"\n"
            "  audiocodec = \"opus\"\n  transport_wide_cc_ext = true\n}\n");
}

// The Janus HTTP API: a session, plugin handles, messages and the long-poll for events.
class Janus {
 public:
  // Janus holds an idle long poll for about 30 seconds before it sends a keepalive, so a shorter
  // read timeout would cut event() off in mid-wait.
  Janus() : http_("127.0.0.1", 8088) { http_.set_read_timeout(40, 0); }

  bool up() {
    auto r = http_.Get("/janus/info");
    return r && r->status == 200;
  }

  // Stamps the body with a fresh transaction ("t1", "t2" and so on). A failed connection, a status
  // other than 200 and a body that is not JSON come back as nullopt. Janus can report an error
  // inside a 200 reply, so callers still look at the "janus" field.
  std::optional<nlohmann::json> post(const std::string& path, nlohmann::json body) {
    body["transaction"] = "t" + std::to_string(++transaction_);
    auto r = http_.Post(path, body.dump(), "application/json");
    if (!r || r->status != 200) return std::nullopt;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  // Has to succeed before attach(), message() or event(), because base() builds their paths from
  // the session id stored here.
  bool create() {
    auto r = post("/janus", {{"janus", "create"}});
    if (!r || (*r)["janus"] != "success") return false;
    session_ = (*r)["data"]["id"].get<uint64_t>();
    return true;
  }

  // The publisher and the subscriber each attach a handle of their own, but both belong to one
  // session, so their events arrive through the same poll.
  std::optional<uint64_t> attach() {
    auto r = post(base(), {{"janus", "attach"}, {"plugin", "janus.plugin.videoroom"}});
    if (!r || (*r)["janus"] != "success") return std::nullopt;
    return (*r)["data"]["id"].get<uint64_t>();
  }

  // True means only that Janus took the request. After an "ack" the outcome comes later, and the
  // caller has to read it with event() on the same handle. An SDP goes beside the body as jsep,
  // not inside it.
  bool message(uint64_t handle, nlohmann::json body, std::optional<nlohmann::json> jsep = std::nullopt) {
    nlohmann::json m = {{"janus", "message"}, {"body", std::move(body)}};
    if (jsep) m["jsep"] = *jsep;
    auto r = post(base() + "/" + std::to_string(handle), m);
    return r && ((*r)["janus"] == "ack" || (*r)["janus"] == "success");
  }

  // The next plugin event for `handle` (others are kept for later calls).
  std::optional<nlohmann::json> event(uint64_t handle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The queue is searched before the clock is looked at, so an event that is already here is
      // returned even with no time left. Notices whose type is not "event" do not match and stay
      // queued.
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if ((*it).value("sender", uint64_t{0}) == handle && (*it)["janus"] == "event") {
          auto e = *it;
          pending_.erase(it);
          return e;
        }
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      // With maxev Janus may answer with an array of up to five events, possibly for different
      // handles; they are queued and the search starts over. A failed poll is tried again until
      // the limit has passed.
      auto r = http_.Get(base() + "?maxev=5");
      if (!r || r->status != 200) continue;
      auto j = nlohmann::json::parse(r->body, nullptr, false);
      if (j.is_array()) {
        for (auto& e : j) pending_.push_back(e);
      } else if (j.is_object() && j["janus"] != "keepalive") {
        pending_.push_back(j);
      }
    }
  }

 private:
  std::string base() const { return "/janus/" + std::to_string(session_); }
  httplib::Client http_;
  uint64_t session_ = 0;
  int transaction_ = 0;
  std::vector<nlohmann::json> pending_;
};

TEST(JanusInterop, TakesBothOffersAndAChromiumSubscriberDecodes) {
  if (auto missing = browser_missing()) GTEST_SKIP() << *missing;
  // False ends the test body here, in the process outside the namespace. The check has to come
  // before the ip and sysctl commands, which would otherwise change the host's own network.
  if (!testsupport::in_own_network_namespace("BT_JANUS_NETNS", "JanusInterop.*", {"janus", "sysctl"}, 240s)) return;

  // Inside the namespace: 127.0.0.2 on a veth device, so Janus has an address.
  for (auto cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "jv0", "type", "veth", "peer", "name", "jv1"},
           {"ip", "link", "set", "jv1", "up"},
           {"ip", "addr", "add", "127.0.0.2/32", "dev", "jv0"},
           {"ip", "link", "set", "jv0", "up"},
           {"sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1"},
       }) {
    // The order matters: jv0 must exist before it can be given an address. route_localnet is
    // needed because the kernel otherwise refuses to route loopback addresses over another device.
    // A command that fails, for want of rights for instance, skips the test instead of failing it.
    auto r = testsupport::run(cmd, 10s);
    if (r.status != 0)
      GTEST_SKIP() << "could not set up the test's network: " << cmd[0] << " " << cmd[1] << ": " << r.err;
  }

  testsupport::TempDir conf;
  write_janus_config(conf.path());
  testsupport::Child janus_process({"janus", "-F", conf.path().string(), "-C", (conf.path() / "janus.jcfg").string()});
  Janus janus;
  ASSERT_TRUE(testsupport::eventually([&] { return janus.up(); }, 20s, 100ms)) << janus_process.stdout_text();
  ASSERT_TRUE(janus.create());
  auto pub = janus.attach();
  ASSERT_TRUE(pub);
  ASSERT_TRUE(
      janus.message(*pub, {{"request", "join"}, {"ptype", "publisher"}, {"room", kRoom}, {"display", "tamarin"}}));
  auto joined = janus.event(*pub, 10s);
  ASSERT_TRUE(joined) << janus_process.stdout_text();
  ASSERT_EQ((*joined)["plugindata"]["data"]["videoroom"], "joined") << joined->dump();
  // This id, not the handle id, is what the subscriber later names as its feed.
  uint64_t publisher_id = (*joined)["plugindata"]["data"]["id"].get<uint64_t>();

  Settings settings;
  // Gives our ICE side the same address that ice_enforce_list allows Janus, so the two can reach
  // each other.
  settings.addresses = std::make_shared<platform::net::FakeAddressSource>(std::vector<std::string>{"127.0.0.2"});
  settings.connect_timeout = 20s;
  auto rt = Runtime::create(2).value();
  Api api(publisher_engine(), publisher_interceptors(), settings);
  auto pc = api.new_peer_connection(Configuration{}, rt).value();
  std::atomic<bool> connected{false};
  pc->on_connection_state_change([&](PeerConnectionState s) {
    if (s == PeerConnectionState::connected) connected = true;
  });
  // Reads up to five events until one carries a jsep, since room notices can arrive on the handle
  // ahead of the answer. A read that yields nothing within its 10 seconds ends the search.
  auto answer_from = [&](const char* request, const std::string& offer) -> std::optional<std::string> {
    if (!janus.message(*pub, {{"request", request}, {"audio", true}, {"video", true}},
                       nlohmann::json{{"type", "offer"}, {"sdp", offer}}))
      return std::nullopt;
    for (int i = 0; i < 5; ++i) {
      auto e = janus.event(*pub, 10s);
      if (!e) return std::nullopt;
      if (e->contains("jsep")) return (*e)["jsep"]["sdp"].get<std::string>();
    }
    return std::nullopt;
  };

  // First offer: the receive-only audio section.
  ASSERT_TRUE(pc->add_transceiver_from_kind(MediaKind::audio, {Direction::recvonly, {}}).ok());
  auto answer1 = answer_from("publish", offer_with_candidates(*pc));
  ASSERT_TRUE(answer1) << janus_process.stdout_text();
  auto a1 = SessionDescription::answer(*answer1);
  ASSERT_TRUE(a1.ok()) << a1.error().message;
  ASSERT_TRUE(pc->set_remote_description(*a1).ok());
  // The second offer waits for this, so it is applied to a transport that is already up and takes
  // the renegotiation path.
  ASSERT_TRUE(testsupport::eventually([&] { return connected.load(); }, 20s)) << janus_process.stdout_text();

  // Second offer: the two tracks in the same BUNDLE.
  auto video = interop::video_track();
  auto audio = interop::audio_track();
  auto vt = pc->add_transceiver_from_track(video, {Direction::sendonly, {}});
  ASSERT_TRUE(vt.ok() && pc->add_transceiver_from_track(audio, {Direction::sendonly, {}}).ok());
  auto answer2 = answer_from("configure", offer_with_candidates(*pc));
  ASSERT_TRUE(answer2) << janus_process.stdout_text();
  auto a2 = SessionDescription::answer(*answer2);
  ASSERT_TRUE(a2.ok()) << a2.error().message;
  ASSERT_TRUE(pc->set_remote_description(*a2).ok());

  // Media until the subscriber has seen enough; a keyframe request gets an IDR.
  auto sender = (*vt)->sender();
  std::atomic<int> keyframe_requests{0};
  std::atomic<bool> running{true};
  std::thread rtcp_reader([&] {
    while (running) {
      // The time limit brings the loop back to `running`; a read without one could keep the join
      // in Stop waiting.
      auto batch = sender->read_rtcp_for(200ms);
      if (!batch) continue;
      for (const auto& p : *batch)
        if (std::holds_alternative<PictureLossIndication>(p) || std::holds_alternative<FullIntraRequest>(p))
          ++keyframe_requests;
    }
  });
  std::thread media([&] {
    H264Encoder encoder;
    OpusTone tone;
    Packetizer vp(kDefaultMtu, 102, 1, std::make_unique<H264Payloader>(), 90000);
    Packetizer ap(kDefaultMtu, 111, 2, std::make_unique<OpusPayloader>(), 48000);
    int handled_requests = 0;
    auto start = std::chrono::steady_clock::now();
    int audio_frames = 0;
    RtpBatch batch(kDefaultMtu);  // video goes out a unit at a time, as the track writer sends it
    for (int n = 0; running && n < 30 * 40; ++n) {
      // Requests that gather between two frames share one IDR: with three counted and one handled,
      // this frame is an IDR and three become handled.
      bool idr = keyframe_requests.load() > handled_requests;
      handled_requests = keyframe_requests.load();
      auto au = encoder.encode(n, idr);
      batch.clear();
      if (!au.empty() && vp.packetize_into(au, 0, batch)) (void)video->write_rtp(batch);
      // 3000 ticks of the 90 kHz clock are one frame at 30 a second. The advance stands outside
      // the `if`, so RTP time moves on even when the encoder returned nothing.
      vp.skip(3000);
      // Brings the 20 ms audio frames up to the end of this 33 ms video frame: n = 0 sends two (0
      // and 20 are below 33), n = 1 two more (40 and 60 are below 66), n = 2 one (80 is below 99).
      // 960 samples are 20 ms at 48 kHz.
      while (audio_frames * 20 < 33 * (n + 1)) {
        if (auto packets = ap.packetize(tone.next(), 960))
          for (const auto& p : *packets) (void)audio->write_rtp(p);
        ++audio_frames;
      }
      // Each deadline counts from `start`, so time spent encoding does not add up to drift.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (n + 1)));
    }
  });
  // A failed ASSERT returns from the test at once, and destroying a std::thread that is still
  // joinable terminates the process. This guard is declared after the threads, hence destroyed
  // before them, and joins both on the way out.
  struct Stop {
    std::atomic<bool>& running;
    std::thread& a;
    std::thread& b;
    ~Stop() {
      running = false;
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } stop{running, rtcp_reader, media};

  // A Chromium subscriber, answering Janus's offer.
  BrowserExchange ex;
  ASSERT_GT(ex.port(), 0);
  testsupport::TempDir profile;
  testsupport::Child browser(browser_command(ex.url(), profile, 1));
  auto sub = janus.attach();
  ASSERT_TRUE(sub);
  ASSERT_TRUE(janus.message(*sub, {{"request", "join"},
                                   {"ptype", "subscriber"},
                                   {"room", kRoom},
                                   {"streams", nlohmann::json::array({{{"feed", publisher_id}}})}}));
  std::optional<nlohmann::json> attached;
  for (int i = 0; i < 5 && !(attached && attached->contains("jsep")); ++i) attached = janus.event(*sub, 10s);
  ASSERT_TRUE(attached && attached->contains("jsep")) << (attached ? attached->dump() : std::string("no event"));
  ex.offer(1, (*attached)["jsep"]["sdp"].get<std::string>());
  auto sub_answer = ex.answer(1, browser, 60s);
  ASSERT_TRUE(sub_answer) << browser.stderr_text();
  ASSERT_TRUE(janus.message(*sub, {{"request", "start"}, {"room", kRoom}},
                            nlohmann::json{{"type", "answer"}, {"sdp", *sub_answer}}));

  nlohmann::json report;
  bool decoded = testsupport::eventually(
      [&] {
        // The report lives outside the lambda so that the assertion below can print the last one
        // fetched.
        report = ex.report();
        return BrowserExchange::decoded(report, 30);
      },
      30s, 100ms);
  ASSERT_TRUE(decoded) << report.dump() << "\n" << browser.stderr_text();
  EXPECT_EQ(report["video"]["frameWidth"].get<int>(), kWidth);
  EXPECT_EQ(report["video"]["frameHeight"].get<int>(), kHeight);
  EXPECT_GT(keyframe_requests.load(), 0) << "Janus asks the publisher for a keyframe when a subscriber joins";
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::connected);

  ex.finish();
  (void)browser.wait(20s);
  running = false;
  (void)pc->close();
  rt->shutdown();
}

}  // namespace
