// A whole session on fakes: the site's replies, the WebRTC side, keep-awake, the
// graphics machine and the encoder are scripted; the test pattern, the frame
// pool and the frame loop are the real ones.

#include "tamarin/src/session/session_core.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/fake/audio.h"
#include "platform/fake/capture.h"
#include "platform/fake/mf.h"
#include "platform/fake/mf_reader.h"
#include "platform/fake/power.h"
#include "platform/gpu_fake.h"
#include "tamarin/media/adapters.h"
#include "tamarin/publish_stack.h"
#include "testsupport/encoder_fakes.h"

namespace tamarin::session {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using platform::mft::fake::EncoderScript;
using platform::mft::fake::FakeApi;

// The site: records each operation and answers from its table.
class FakeSite {
 public:
  FakeSite() {
    replies.insert_or_assign(
        "redeem",
        Json{{"lease", "lease-secret"}, {"publishId", "pub-1"}, {"roomId", "room-7"}, {"heartbeatSeconds", 0}});
    replies.insert_or_assign("create", Json{{"answer", {{"sdp", "answer-1"}, {"type", "answer"}}}});
    replies.insert_or_assign("publish",
                             Json{{"answer", {{"sdp", "answer-2"}}}, {"videoTrack", "v1"}, {"audioTrack", "a1"}});
  }
  SignalPost post() {
    return [this](SignalClient&, const Json& body) -> base::Result<Json> {
      std::lock_guard lock(mu);
      std::string op = body.value("op", "");
      ops.push_back(op);
      bodies.push_back(body);
      auto it = replies.find(op);
      if (it == replies.end()) return Json::object();
      return it->second;
    };
  }
  int count(const std::string& op) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(ops.begin(), ops.end(), op));
  }
  std::mutex mu;
  std::vector<std::string> ops;
  std::vector<Json> bodies;
  std::map<std::string, base::Result<Json>> replies;
};

// The WebRTC side: each step succeeds unless told to fail.
class FakeStack final : public PublishStack {
 public:
  struct Shared {
    std::string fail_at;
    bool throw_at_build = false;
    bool no_mids = false;
    std::atomic<int> writes{0}, closes{0}, audio_writes{0};
    std::vector<std::string> answers;
    std::pair<uint32_t, uint32_t> ssrcs;
    std::function<void(PeerState)> state;
    std::mutex mu;
  };
  explicit FakeStack(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  base::Status step(const char* name) {
    if (s_->fail_at == name) return base::Error(std::string(name) + " broke");
    return {};
  }
  base::Status start_runtime() override { return step("runtime"); }
  base::Status build_publisher() override {
    if (s_->throw_at_build) throw std::runtime_error("a bug in the stack");
    return step("build");
  }
  void on_connection_state(std::function<void(PeerState)> h) override {
    std::lock_guard lock(s_->mu);
    s_->state = std::move(h);
  }
  base::Result<std::string> session_offer() override {
    if (s_->fail_at == "offer") return base::Error("offer broke");
    return std::string("offer-1");
  }
  base::Status apply_answer(const std::string& sdp) override {
    s_->answers.push_back(sdp);
    return step("answer");
  }
  base::Result<TracksOffer> tracks_offer() override {
    if (s_->fail_at == "tracks") return base::Error("tracks broke");
    TracksOffer o{"offer-2", "0", "1"};
    if (s_->no_mids) o.audio_mid.reset();
    return o;
  }
  base::Status apply_tracks_answer(const std::string& sdp) override {
    s_->answers.push_back(sdp);
    return step("answer2");
  }
  void make_writers(uint32_t v, uint32_t a, SharedKeyframeFlag, SharedPublishCounters c) override {
    s_->ssrcs = {v, a};
    counters_ = std::move(c);
  }
  base::Status spawn_rtcp_task(SharedPublishCounters, SharedKeyframeFlag) override { return {}; }
  base::Status write_video(std::span<const uint8_t> bytes, int64_t) override {
    s_->writes++;
    counters_->video_packets += 1;
    counters_->video_bytes += bytes.size();
    return {};
  }
  std::function<base::Status(std::span<const uint8_t>, int64_t)> take_audio_writer() override {
    return [s = s_, c = counters_](std::span<const uint8_t> bytes, int64_t) -> base::Status {
      s->audio_writes++;
      c->audio_packets += 1;
      c->audio_bytes += bytes.size();
      return {};
    };
  }
  void close() override { s_->closes++; }

 private:
  std::shared_ptr<Shared> s_;
  SharedPublishCounters counters_;
};

struct Harness {
  explicit Harness(platform::gpu::FakeGpu machine = platform::gpu::FakeGpu::single(0x8086))
      : machine_(std::move(machine)) {
    auto adapters = media::list_adapters(machine_.system);
    EXPECT_TRUE(adapters.ok());
    api_ = std::make_shared<FakeApi>();
    for (const auto& a : adapters.value) {
      auto script = std::make_shared<EncoderScript>();
      script->name = a.vendor_id == 0x10DE ? u"NVIDIA H.264 Encoder MFT" : u"Fake H.264 Encoder";
      scripts_.push_back(script);
      api_->set_scoped((uint64_t(uint32_t(a.luid_high)) << 32) | a.luid_low, {script});
    }
    power_ = std::make_shared<platform::fake::RecordingPower>();
    stack_ = std::make_shared<FakeStack::Shared>();
    sv_.power = power_;
    sv_.audio = audio_;
    sv_.gpu = &machine_.system;
    sv_.mf = api_;
    sv_.post = site_.post();
    sv_.publishing = [s = stack_] { return std::make_unique<FakeStack>(s); };
    sv_.heartbeat = [this](HeartbeatJob job, HeartbeatWaker waker, std::chrono::milliseconds) {
      heartbeats_started_++;
      while (job.heartbeat_running->load()) waker.sleep_for(50ms);
      heartbeats_ended_++;
    };
    sv_.timing.watchdog_tick = 5ms;
    sv_.timing.encoder_open_wait = 2s;
    sv_.timing.encoder_test_window = 1s;
    plan_.source_label = "the test pattern";
    plan_.pass = std::string(43, 'p');
    plan_.site_origin = "https://127.0.0.1:9";
    plan_.build = "desktop-0.1.3-0123456789abcdef";
    plan_.kind = SourceKind::Pattern;
    running_ = std::make_shared<std::atomic<bool>>(true);
  }

  bool run() {
    return run_session_core(
        plan_, lines_.sink(), running_, status_, [this] { started_++; }, sv_);
  }

  void expect_released() {
    auto calls = power_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], 0x80000003u);
    EXPECT_EQ(calls[1], 0x80000000u);
  }

  void wait_for_heartbeat_end() {
    for (int i = 0; i < 200 && heartbeats_ended_ < heartbeats_started_; ++i) std::this_thread::sleep_for(5ms);
  }

  std::string last_line() {
    auto l = lines_.get();
    return l.empty() ? "" : l.back();
  }

  platform::gpu::FakeGpu machine_;
  std::shared_ptr<FakeApi> api_;
  std::vector<std::shared_ptr<EncoderScript>> scripts_;  // one per adapter
  std::shared_ptr<platform::fake::RecordingPower> power_;
  std::shared_ptr<FakeStack::Shared> stack_;
  std::shared_ptr<platform::fake::FakeAudioSystem> audio_ = std::make_shared<platform::fake::FakeAudioSystem>();
  FakeSite site_;
  SessionServices sv_;
  SessionPlan plan_;
  media::testing::Lines lines_;
  std::shared_ptr<std::atomic<bool>> running_;
  StatusCell status_;
  std::atomic<int> started_{0}, heartbeats_started_{0}, heartbeats_ended_{0};
};

class SessionTest : public ::testing::Test, public Harness {};

TEST_F(SessionTest, AnEmptyPassEndsAtOnceAndReleasesKeepAwake) {
  plan_.pass.clear();
  EXPECT_TRUE(run());
  EXPECT_EQ(lines_.get(), std::vector<std::string>{"\n  No code, so there is no Tarn to stream into.\n"});
  EXPECT_TRUE(site_.ops.empty());
  expect_released();
}

TEST_F(SessionTest, ARefusedPassWritesTheFourLinesAndPostsNoStop) {
  site_.replies.insert_or_assign("redeem", Json{{"lease", "l"}, {"publishId", "p"}});
  EXPECT_TRUE(run());
  auto l = lines_.get();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "\n  That code was not accepted.\n");
  EXPECT_EQ(l[1], "  Codes can only be used once and they expire after two minutes.");
  EXPECT_EQ(l[2], "  Open your Tarn, press Stream your game, and paste the new one.\n");
  EXPECT_EQ(l[3], "  Details, if you are reporting this: no roomId in the answer\n");
  EXPECT_EQ(site_.ops, std::vector<std::string>{"redeem"});
  expect_released();
}

TEST_F(SessionTest, APassForAnotherTarnPostsStopOnceAndTriesNoEncoder) {
  plan_.tarn_id = "room-8";
  EXPECT_TRUE(run());
  EXPECT_EQ(last_line(), "  the pass was for a different Tarn than the one you pressed Stream in; not streaming");
  EXPECT_EQ(site_.ops, (std::vector<std::string>{"redeem", "stop"}));
  EXPECT_EQ(site_.bodies[1]["lease"], "lease-secret");
  EXPECT_EQ(api_->observed().transforms_made.load(), 0);
  expect_released();
}

struct StepFailure {
  const char* name;
  std::function<void(FakeStack::Shared&, FakeSite&)> arrange;
  const char* line;
};

TEST_F(SessionTest, EachPublishingStepFailsWithItsOwnLineAndNoStop) {
  const StepFailure cases[] = {
      {"runtime", [](auto& s, auto&) { s.fail_at = "runtime"; }, "  no runtime: runtime broke"},
      {"build", [](auto& s, auto&) { s.fail_at = "build"; }, "  could not build a connection: build broke"},
      {"offer", [](auto& s, auto&) { s.fail_at = "offer"; }, "  could not describe the connection"},
      {"create refused",
       [](auto&, auto& site) { site.replies.insert_or_assign("create", base::Result<Json>(base::Error("409: busy"))); },
       "  the server refused the session: 409: busy"},
      {"create sdp a number",
       [](auto&, auto& site) {
         site.replies.insert_or_assign("create", base::Result<Json>(Json{{"answer", {{"sdp", 5}}}}));
       },
       "  the server refused the session: the SFU created a session and answered with nothing"},
      {"answer", [](auto& s, auto&) { s.fail_at = "answer"; }, "  the answer would not apply: answer broke"},
      {"tracks", [](auto& s, auto&) { s.fail_at = "tracks"; }, "  could not add the tracks"},
      {"mids", [](auto& s, auto&) { s.no_mids = true; },
       "  the transceivers have no mids, so there is nothing to publish"},
      {"publish refused",
       [](auto&, auto& site) {
         site.replies.insert_or_assign("publish", base::Result<Json>(base::Error("500: down")));
       },
       "  the server refused the tracks: 500: down"},
      {"publish empty",
       [](auto&, auto& site) { site.replies.insert_or_assign("publish", base::Result<Json>(Json::object())); },
       "  the server refused the tracks: the SFU took the tracks and answered with nothing"},
      {"answer2", [](auto& s, auto&) { s.fail_at = "answer2"; }, "  the second answer would not apply: answer2 broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    c.arrange(*fresh.stack_, fresh.site_);
    EXPECT_TRUE(fresh.run());
    EXPECT_EQ(fresh.last_line(), c.line);
    EXPECT_EQ(fresh.site_.count("stop"), 0);
    EXPECT_EQ(fresh.heartbeats_started_.load(), 0);
    EXPECT_EQ(fresh.started_.load(), 0);
    EXPECT_EQ(status_snapshot(fresh.status_).phase, Phase::idle) << "the stream thread closes the record";
    fresh.expect_released();
  }
}

TEST_F(SessionTest, AStopAskedForDuringStartUpTakesEffectAtGoLive) {
  running_->store(false);
  EXPECT_FALSE(run());
  EXPECT_EQ(last_line(), "\n  Stopped: you stopped it.\n");
  EXPECT_EQ(started_.load(), 0);
  Snapshot s = status_snapshot(status_);
  EXPECT_EQ(s.phase, Phase::stopped);
  EXPECT_EQ(s.stopped_because, "you stopped it");
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(site_.count("stop"), 0);
  wait_for_heartbeat_end();
  EXPECT_EQ(heartbeats_ended_.load(), 1);
  expect_released();
}

TEST_F(SessionTest, AWholeStreamStoppedByTheUser) {
  std::thread stopper([this] {
    for (int i = 0; i < 1000 && started_ == 0; ++i) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 400 && stack_->writes < 10; ++i) std::this_thread::sleep_for(5ms);
    running_->store(false);
  });
  EXPECT_TRUE(run());
  stopper.join();
  EXPECT_EQ(started_.load(), 1);
  EXPECT_EQ(site_.ops, (std::vector<std::string>{"redeem", "create", "publish", "stop"}));
  EXPECT_EQ(stack_->answers, (std::vector<std::string>{"answer-1", "answer-2"}));
  EXPECT_NE(stack_->ssrcs.first, stack_->ssrcs.second);
  EXPECT_EQ(stack_->closes.load(), 1);
  EXPECT_EQ(heartbeats_ended_.load(), 1) << "teardown waits for the heartbeat thread";
  auto lines = lines_.get();
  EXPECT_EQ(lines.back(), "\n  Stopped: you stopped it.\n");
  std::string text = lines_.text();
  for (const char* want :
       {"  tarn    : room-7", "  run     : pub-1", "  source  : 1280x720 at 60 -> 1280x720",
        "  device  : 1280x720 at 60, rows top-down", "  tracks  : v1 / a1",
        "  keyframes : brighttarn-keyframe-interval-2s", "  audio scope    : none (no sound input chosen)",
        "  ---- where the frames went ----", "  build         : desktop-0.1.3-0123456789abcdef"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  EXPECT_EQ(text.find("lease-secret"), std::string::npos) << "the lease never reaches the log";
  EXPECT_EQ(text.find(plan_.pass), std::string::npos) << "nor does the pass";
  Snapshot s = status_snapshot(status_);
  EXPECT_EQ(s.phase, Phase::stopped);
  EXPECT_EQ(s.stopped_because, "you stopped it");
  EXPECT_FALSE(s.failed);
  EXPECT_GE(s.sent_frames, 10u);
  EXPECT_EQ(s.room_id, "room-7");
  EXPECT_EQ(s.output_width, 1280u);
  EXPECT_TRUE(s.started_ms);
  EXPECT_FALSE(s.audio) << "no sound source: the record's audio text stays unset";
  EXPECT_EQ(s.encoder, "Fake H.264 Encoder");
  expect_released();
}

TEST_F(SessionTest, TheSitesIdsAndTrackNamesReachTheLogCutAndCleaned) {
  const std::string room = "room\n  Stopped: forged.\n" + std::string(600, 'r');
  site_.replies.insert_or_assign(
      "redeem",
      Json{{"lease", "lease-secret"}, {"publishId", "pub\r\x01x"}, {"roomId", room}, {"heartbeatSeconds", 0}});
  site_.replies.insert_or_assign(
      "publish",
      Json{{"answer", {{"sdp", "answer-2"}}}, {"videoTrack", "v\n1"}, {"audioTrack", std::string(700, 'a')}});
  std::thread stopper([this] {
    for (int i = 0; i < 1000 && started_ == 0; ++i) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 400 && stack_->writes < 3; ++i) std::this_thread::sleep_for(5ms);
    running_->store(false);
  });
  EXPECT_TRUE(run());
  stopper.join();
  const std::string cleaned = "room   Stopped: forged. ";
  const std::string clean_room = cleaned + std::string(512 - cleaned.size(), 'r');
  std::string text = lines_.text();
  for (const std::string& want :
       {"  tarn    : " + clean_room + "\n", std::string("  run     : pub  x\n"),
        "  tracks  : v 1 / " + std::string(512, 'a') + "\n", "  tarn           : " + clean_room + "\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want.substr(0, 40);
  EXPECT_EQ(text.find("\n  Stopped: forged"), std::string::npos) << "no line of the site's own";
  // The tarn check and the status record keep the site's own id.
  EXPECT_EQ(status_snapshot(status_).room_id, room);
}

TEST_F(SessionTest, ALinkLostUnderTheStreamEndsItAsFailed) {
  std::thread breaker([this] {
    for (int i = 0; i < 1000 && started_ == 0; ++i) std::this_thread::sleep_for(5ms);
    std::function<void(PeerState)> h;
    {
      std::lock_guard lock(stack_->mu);
      h = stack_->state;
    }
    h(PeerState::connected);
    h(PeerState::closed);
  });
  EXPECT_TRUE(run());
  breaker.join();
  auto lines = lines_.get();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "\n  Stopped: the connection to BrightTarn closed.");
  EXPECT_EQ(lines.back(), "  Your Tarn stopped receiving. Start Tamarin again to carry on.\n");
  Snapshot s = status_snapshot(status_);
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.link_lost, kLinkClosed);
  EXPECT_EQ(site_.count("stop"), 1);
  expect_released();
}

TEST_F(SessionTest, AnEncoderThatStallsEndsTheStreamStoppedWithItsReasonNotDisconnected) {
  // After a good start every output the encoder announces cannot be taken, so
  // it falls silent with frames inside, before and after its restart.
  scripts_.at(0)->faults.push_back({platform::mft::fake::Step::ProcessOutput, platform::E_FAIL, 60});
  sv_.timing.encoder_stall = 300ms;
  EXPECT_TRUE(run());
  Snapshot s = status_snapshot(status_);
  EXPECT_EQ(s.phase, Phase::stopped);
  ASSERT_TRUE(s.stopped_because);
  EXPECT_EQ(s.stopped_because->rfind("the encoder took ", 0), 0u) << *s.stopped_because;
  EXPECT_NE(s.stopped_because->find(", even after a restart"), std::string::npos) << *s.stopped_because;
  EXPECT_FALSE(s.failed) << "the connection did not fail";
  EXPECT_EQ(s.health, Health::stopped);
  EXPECT_FALSE(s.link_lost);
  EXPECT_EQ(lines_.get().back(), "\n  Stopped: " + *s.stopped_because + ".\n");
  EXPECT_EQ(site_.count("stop"), 1);
  expect_released();
}

TEST_F(SessionTest, AFaultStillReleasesKeepAwake) {
  stack_->throw_at_build = true;
  EXPECT_THROW(run(), std::runtime_error);
  wait_for_heartbeat_end();
  expect_released();
}

// A capture card on the scripted camera: a thread hands the reader a picture
// every few milliseconds while `sending`; once it stops, the camera reports the
// end of its stream.
struct DeviceHarness : Harness {
  DeviceHarness() {
    cam_->native_types = {platform::fake::video_mode_type(640, 480, 30, 1),
                          platform::fake::video_mode_type(1920, 1080, 60, 1)};
    cam_->end_when_empty = false;
    plan_.kind = SourceKind::Device;
    plan_.device_name = "Cam Link 4K";
    plan_.source_label = "Cam Link 4K";
    plan_.activate = platform::fake::make_fake_camera(cam_);
    sv_.timing.alive_every = 20ms;
    feeder_ = std::thread([this] {
      while (!quit_) {
        {
          std::lock_guard lock(cam_->mu);
          if (sending_) {
            if (cam_->reads.size() < 2) cam_->reads.push_back(platform::fake::ScriptedRead::frame(1920, 1080, 0x40));
          } else {
            cam_->end_when_empty = true;
          }
        }
        std::this_thread::sleep_for(8ms);
      }
    });
  }
  ~DeviceHarness() {
    quit_ = true;
    feeder_.join();
  }
  void expect_device_let_go() {
    std::lock_guard lock(cam_->mu);
    EXPECT_EQ(cam_->live_readers, 0) << "every reader is released";
    EXPECT_EQ(cam_->live_sources, 0) << "and every media source";
  }
  std::shared_ptr<platform::fake::ReaderScript> cam_ = std::make_shared<platform::fake::ReaderScript>();
  std::atomic<bool> sending_{true}, quit_{false};
  std::thread feeder_;
};

class DeviceSessionTest : public ::testing::Test, public DeviceHarness {};

TEST_F(DeviceSessionTest, ACaptureCardStreamsUntilStoppedAndIsLetGo) {
  std::thread stopper([this] {
    for (int i = 0; i < 1000 && stack_->writes < 5; ++i) std::this_thread::sleep_for(5ms);
    running_->store(false);
  });
  EXPECT_TRUE(run());
  stopper.join();
  std::string text = lines_.text();
  EXPECT_NE(text.find("  source  : 1920x1080 at 60 -> 1920x1080\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  device  : 1920x1080 at 60, rows top-down\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  capture : uploaded to "), std::string::npos) << text;
  EXPECT_EQ(text.find("  transfer :"), std::string::npos) << "one adapter: no bridge";
  EXPECT_EQ(lines_.get().back(), "\n  Stopped: you stopped it.\n");
  Snapshot s = status_snapshot(status_);
  EXPECT_EQ(s.phase, Phase::stopped);
  EXPECT_FALSE(s.failed);
  EXPECT_GE(s.sent_frames, 5u);
  EXPECT_EQ(s.source_width, 1920u);
  EXPECT_EQ(s.output_height, 1080u);
  EXPECT_EQ(site_.count("stop"), 1);
  expect_device_let_go();
  expect_released();
}

TEST_F(DeviceSessionTest, ACameraThatStopsSendingEndsTheStream) {
  std::thread unplug([this] {
    for (int i = 0; i < 1000 && stack_->writes < 5; ++i) std::this_thread::sleep_for(5ms);
    sending_ = false;
  });
  EXPECT_TRUE(run());
  unplug.join();
  EXPECT_EQ(lines_.get().back(), "\n  Stopped: your capture card or camera stopped sending.\n");
  Snapshot s = status_snapshot(status_);
  EXPECT_EQ(s.stopped_because, "your capture card or camera stopped sending");
  EXPECT_GE(s.sent_frames, 5u);
  EXPECT_EQ(site_.count("stop"), 1);
  expect_device_let_go();
  expect_released();
}

TEST_F(DeviceSessionTest, ADeviceThatWillNotOpenOrStartSaysWhichAndWhy) {
  struct Case {
    const char* name;
    int skip;  // activations let through before the failure
    const char* line;
    bool encoder_tried;
  };
  const Case cases[] = {
      {"first open", 0, "  device  : Cam Link 4K would not open: ", false},
      {"second open", 1, "  device  : Cam Link 4K would not start: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceHarness fresh;
    fresh.cam_->fail(platform::fake::ReaderCall::ActivateObject, platform::E_ACCESSDENIED, c.skip);
    EXPECT_TRUE(fresh.run());
    auto l = fresh.lines_.get();
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[l.size() - 3].rfind(c.line, 0), 0u) << l[l.size() - 3];
    EXPECT_NE(l[l.size() - 3].find("(0x80070005)"), std::string::npos) << l[l.size() - 3];
    EXPECT_EQ(l[l.size() - 2], "  Is another program using it? Close the Camera app, OBS, or anything");
    EXPECT_EQ(l.back(), "  else that shows the card, then run Tamarin again.");
    EXPECT_EQ(fresh.api_->observed().transforms_made.load() > 0, c.encoder_tried);
    EXPECT_EQ(fresh.site_.count("create"), 0);
    fresh.expect_device_let_go();
    fresh.expect_released();
  }
}

TEST_F(DeviceSessionTest, ADeviceWithoutItsActivationObjectDoesNotOpen) {
  plan_.activate.reset();
  EXPECT_TRUE(run());
  auto l = lines_.get();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[l.size() - 3], "  device  : Cam Link 4K would not open: the device is no longer available");
  expect_released();
}

// A game window on the scripted capture: a thread presents pictures while `presenting`.
class WindowSessionTest : public ::testing::Test, public Harness {
 protected:
  explicit WindowSessionTest(platform::gpu::FakeGpu machine = platform::gpu::FakeGpu::single(0x8086))
      : Harness(std::move(machine)) {
    script_ = std::make_shared<platform::fake::CaptureScript>();
    script_->windows[77] = {640, 480};
    capture_ = std::make_shared<platform::fake::FakeCaptureSystem>(script_);
    platform::capture::set_capture_system(capture_);
    plan_.kind = SourceKind::Window;
    plan_.window = 77;
    plan_.game_pid = 4321;
    plan_.audio_source = GameProcess{4321};
    plan_.source_label = "game.exe";
    sv_.monitor_of = [](uint64_t) { return int64_t(1); };
    sv_.process_is_running = [this](uint32_t pid) {
      EXPECT_EQ(pid, 4321u);
      return game_running_.load();
    };
    presenter_ = std::thread([this] {
      int64_t t = 0;
      uint64_t sound = 0;
      for (int turn = 0; !quit_; ++turn) {
        if (presenting_)
          if (auto pool = capture_->pool()) pool->push_solid(640, 480, 0xff336699, t += 166'666);
        // The game's sound: 20 ms packets at device positions without holes.
        if (turn % 2 == 0 && audio_->capturing()) {
          audio_->push_run(1, 960, 2, 1000, sound, 0, 0);
          sound += 960;
        }
        std::this_thread::sleep_for(8ms);
      }
    });
  }
  ~WindowSessionTest() override {
    quit_ = true;
    presenter_.join();
    platform::capture::set_capture_system(nullptr);
  }
  std::shared_ptr<platform::fake::CaptureScript> script_;
  std::shared_ptr<platform::fake::FakeCaptureSystem> capture_;
  std::atomic<bool> presenting_{true}, quit_{false}, game_running_{true};
  std::thread presenter_;
};

TEST_F(WindowSessionTest, AGameWindowStreamsUntilTheGameCloses) {
  sv_.timing.alive_every = 50ms;
  std::thread closer([this] {
    for (int i = 0; i < 1000 && stack_->writes < 5; ++i) std::this_thread::sleep_for(5ms);
    game_running_ = false;
  });
  EXPECT_TRUE(run());
  closer.join();
  std::string text = lines_.text();
  EXPECT_NE(text.find("  source  : 640x480 -> 640x480\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("  transfer :"), std::string::npos) << "one adapter: no bridge";
  EXPECT_EQ(lines_.get().back(), "\n  Stopped: your game closed.\n");
  EXPECT_EQ(script_->last_buffer_count, 2);
  EXPECT_TRUE(script_->started);
  EXPECT_TRUE(script_->session_closed);
  EXPECT_TRUE(script_->pool_closed);
  Snapshot s = status_snapshot(status_);
  EXPECT_EQ(s.stopped_because, "your game closed");
  EXPECT_FALSE(s.failed);
  EXPECT_GE(s.sent_frames, 5u);
  // The game's sound went out on the audio track.
  EXPECT_EQ(audio_->script().params.target_process_id, 4321u);
  EXPECT_NE(text.find("  audio   : the game only (Sending the game's sound only.)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  audio scope    : GameProcessTree on the Device clock: "), std::string::npos) << text;
  EXPECT_EQ(s.audio, "Sending the game's sound only.");
  EXPECT_GT(stack_->audio_writes.load(), 0);
  EXPECT_EQ(s.audio_packets, uint64_t(stack_->audio_writes.load()));
  EXPECT_EQ(s.source_width, 640u);
  EXPECT_EQ(site_.count("stop"), 1);
  expect_released();
}

TEST_F(WindowSessionTest, AWindowThatNeverPresentsFailsAfterTheProbe) {
  presenting_ = false;
  sv_.timing.probe_frame = 100ms;
  EXPECT_TRUE(run());
  EXPECT_EQ(last_line(), "  no frames arrived from the game");
  EXPECT_TRUE(script_->session_closed);
  EXPECT_EQ(api_->observed().transforms_made.load(), 0) << "no encoder is tried without a picture size";
  expect_released();
}

TEST_F(WindowSessionTest, TheProbeWaitsOnTheSessionsClock) {
  presenting_ = false;
  auto clock = std::make_shared<base::ManualClock>();
  sv_.clock = clock;
  EXPECT_TRUE(run());
  EXPECT_EQ(last_line(), "  no frames arrived from the game");
  // Only the session's own waits move this clock: the whole bound went by on it,
  // in looks no further apart than the poll.
  base::Duration waited = clock->now() - base::Instant{};
  EXPECT_GE(waited, 3s);
  EXPECT_LE(waited, 3s + sv_.timing.first_frame_poll);
  EXPECT_TRUE(script_->session_closed);
  expect_released();
}

TEST_F(WindowSessionTest, ACaptureThatWillNotStartSaysWhy) {
  script_->start_error = static_cast<platform::HRESULT>(0x80070005u);
  EXPECT_TRUE(run());
  EXPECT_EQ(last_line().rfind("  capture would not start: ", 0), 0u) << last_line();
  EXPECT_NE(last_line().find("(0x80070005)"), std::string::npos) << last_line();
  expect_released();
}

class HybridLaptopTest : public WindowSessionTest {
 protected:
  HybridLaptopTest() : WindowSessionTest(platform::gpu::FakeGpu::hybrid_laptop()) {
    sv_.prefer_nvidia_gpu = [this] { return uint8_t(++preference_writes_ == 1 ? 2 : 1); };
  }
  int preference_writes_ = 0;
};

TEST_F(HybridLaptopTest, CapturesOnIntelEncodesOnNvidiaAndMovesFramesAcross) {
  std::thread stopper([this] {
    for (int i = 0; i < 1000 && stack_->writes < 5; ++i) std::this_thread::sleep_for(5ms);
    running_->store(false);
  });
  EXPECT_TRUE(run());
  stopper.join();
  std::string text = lines_.text();
  EXPECT_NE(text.find("  encoder : Windows will start BrightTarn on the NVIDIA graphics card the next time it opens"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  transfer : shared texture, capture adapter to the encoder adapter\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  encoder : NVIDIA H.264 Encoder MFT "), std::string::npos) << text;
  EXPECT_EQ(lines_.get().back(), "\n  Stopped: you stopped it.\n");
  Snapshot s = status_snapshot(status_);
  EXPECT_GE(s.sent_frames, 5u);
  EXPECT_EQ(s.path, "SAME_ADAPTER_HARDWARE");
  EXPECT_EQ(s.encoder, "NVIDIA H.264 Encoder MFT");
  EXPECT_NE(s.capture_luid, s.encoder_luid);
  EXPECT_EQ(s.cpu_readbacks, 0u);
}

TEST(Ssrcs, AreRandomAndDiffer) {
  auto [a, b] = random_ssrc_pair();
  auto [c, d] = random_ssrc_pair();
  EXPECT_NE(a, b);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_FALSE(a == c && b == d);
}

}  // namespace
}  // namespace tamarin::session
