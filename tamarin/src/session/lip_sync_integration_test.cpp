// Lip sync as a far end sees it, on PulseAudio and on PipeWire: a game clicks
// every 500 ms and, by its stream's position, flips its picture at the
// instant the server renders each click (as a game that draws its picture and
// starts its sound in the same tick). The real audio thread captures the game's sound
// through the process loopback and sends it as Opus; the picture taken at each
// flip (white, the others black) goes out as a video unit captured then,
// behind a steady 30 fps of others, as the frame loop sends what it captured.
// GStreamer's webrtcbin on 127.0.0.1 (rtc/tests/gst_lip_sync.py) is the far
// end: from the Opus it decodes it finds each click's first sample, from the
// pictures each white one, each with its RTP timestamp, and it keeps every
// sender report it received. Each is put on the sender's NTP clock through the
// nearest report of its own stream: the two agree within 10 ms at the median
// and 20 ms from p10 to p90, also when the game's stream runs dry now and then,
// on a sink of a headset's output latency and on one of 2.7 s, and with a
// corked stream open beside the game's. A run that the game's reports, the
// server's underruns or the far end's untimed buffers say was disturbed is run
// once more, and the second is judged.

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

extern "C" {
#include <x264.h>
}

#include "platform/fake/net.h"
#include "platform/net.h"
#include "tamarin/publish/offer.h"
#include "tamarin/publish/publisher.h"
#include "tamarin/publish/track_writer.h"
#include "tamarin/src/sound/audio.h"
#include "testsupport/click_game.h"
#include "testsupport/paced_sink.h"
#include "testsupport/pulse.h"
#include "testsupport/sfu_far_end.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using Kind = testsupport::PulseServer::Kind;
namespace pa_test = platform::audio::testing;

// The pictures: flat 160 x 96 ones through x264, black, or white at a flip.
class Pictures {
 public:
  Pictures() {
    x264_param_t p;
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_width = kWidth;
    p.i_height = kHeight;
    p.i_csp = X264_CSP_I420;
    p.i_threads = 1;
    p.i_log_level = X264_LOG_NONE;
    p.i_fps_num = 30;
    p.i_fps_den = 1;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    x264_param_apply_profile(&p, "baseline");
    enc_ = x264_encoder_open(&p);
    x264_picture_alloc(&in_, X264_CSP_I420, kWidth, kHeight);
  }
  ~Pictures() {
    x264_picture_clean(&in_);
    if (enc_) x264_encoder_close(enc_);
  }
  Pictures(const Pictures&) = delete;
  Pictures& operator=(const Pictures&) = delete;
  bool ok() const { return enc_ != nullptr; }

  std::vector<uint8_t> next(bool white) {
    std::memset(in_.img.plane[0], white ? 235 : 16, size_t(kWidth * kHeight));
    std::memset(in_.img.plane[1], 128, size_t(kWidth * kHeight / 4));
    std::memset(in_.img.plane[2], 128, size_t(kWidth * kHeight / 4));
    in_.i_pts = pts_++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(enc_, &nals, &count, &in_, &out);
    if (size <= 0 || count == 0) return {};
    return {nals[0].p_payload, nals[0].p_payload + size};
  }

 private:
  static constexpr int kWidth = 160, kHeight = 96;
  x264_t* enc_ = nullptr;
  x264_picture_t in_{};
  int64_t pts_ = 0;
};

// A click's instant, from its report or as the instant itself.
int64_t at_of(int64_t at) { return at; }
int64_t at_of(const pa_test::ClickReport& r) { return r.at; }

// A stream's sender reports as the far end received them.
struct Report {
  double ntp;  // seconds
  uint32_t rtp;
};

std::vector<Report> reports_of(const Json& far, uint32_t ssrc) {
  std::vector<Report> out;
  const Json& all = far["lipSync"]["senderReports"];
  const std::string key = std::to_string(ssrc);
  if (!all.is_object() || !all.contains(key)) return out;
  for (const auto& r : all[key])
    out.push_back({double(r[0].get<uint32_t>()) + double(r[1].get<uint32_t>()) / 4294967296.0, r[2].get<uint32_t>()});
  return out;
}

// The instant (seconds on the sender's NTP clock) of an RTP time by the report
// nearest to it.
std::optional<double> ntp_seconds(const std::vector<Report>& reports, uint32_t rtp, double rate) {
  const Report* near = nullptr;
  for (const auto& r : reports)
    if (!near || std::abs(int32_t(rtp - r.rtp)) < std::abs(int32_t(rtp - near->rtp))) near = &r;
  if (!near) return std::nullopt;
  return near->ntp + double(int32_t(rtp - near->rtp)) / rate;
}

class LipSync : public ::testing::TestWithParam<pa_test::SyncCase> {};

// One run; `disturbed` says what in it kept it from being judged (only when
// `last_run` is false: the last run is judged whatever happened in it).
void run_lip_sync(const pa_test::SyncCase& c, bool last_run, std::string& disturbed) {
  testsupport::PulseServer::Options opts;
  opts.kind = c.kind;
  // The far end starts while the sound server does: each takes a second or two.
  std::optional<testing::SfuFarEnd> far_end;
  std::thread starting([&] { far_end.emplace(testing::FarEndPeer::gstreamer_lip_sync); });
  testsupport::PulseServer server(opts);
  starting.join();
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  testing::SfuFarEnd& far = *far_end;
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  std::optional<testsupport::PacedSink> sink;
  if (c.sink_ms) {
    std::string why;
    sink = testsupport::paced_sink(server, c.sink_ms, why);
    if (!sink) GTEST_SKIP() << why;
  }
  Pictures pictures;
  ASSERT_TRUE(pictures.ok());

  auto rt = *rtc::Runtime::create(2);
  rtc::Settings settings;
  settings.addresses = platform::net::loopback_addresses();
  settings.connect_timeout = 10s;
  auto built = build_publisher_step(*rt, settings);
  ASSERT_TRUE(built.ok()) << built.error().message;
  Publisher publisher = std::move(*built);

  // The writers on the session's capture clock.
  const int64_t origin = base::system_clock().perf_100ns();
  auto counters = make_publish_counters();
  auto video = make_video_writer(publisher.video_track, 0x1000, make_keyframe_flag(), counters);
  auto audio = std::make_shared<RtpTrackWriter>(make_audio_writer(publisher.audio_track, 0x2000, counters));
  video.capture_origin = audio->capture_origin = base::Instant(std::chrono::nanoseconds(origin * 100));

  // The game and the audio thread start while the far end connects (a game
  // takes seconds to start on a busy machine): only the clicks after the
  // connection are flipped and judged.
  pa_test::ClickGame g;
  g.period_ms = 500;
  g.seconds = c.sink_ms > 1000 ? 9 : 6;
  g.gap_every = c.gap_every;
  g.corked_beside = c.corked_beside;
  testsupport::Child::Options child;
  child.env = pa_test::click_game_env(g);
  for (auto& [k, v] : server.env()) child.env[k] = v;
  testsupport::Child game({"/proc/self/exe"}, child);

  auto shared = std::make_shared<media::AudioShared>();
  media::AudioThreadInput in;
  in.source = GameProcess{static_cast<uint32_t>(game.pid())};
  in.shared = shared;
  in.origin_start = [origin] { return std::optional<int64_t>(origin); };
  in.write = [rt, audio](std::span<const uint8_t> b, int64_t us) {
    return rt->block_on(write_audio_frame(*audio, b, us));
  };
  in.log = LogSink([](std::string) {});
  std::thread audio_thread([in] { media::run_audio(in); });
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop_audio{[&] {
    shared->running.store(false);
    if (audio_thread.joinable()) audio_thread.join();
  }};

  auto first = create_session_offer_step(*rt, publisher.pc);
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto first_answer = far.answer(1, *first);
  ASSERT_TRUE(first_answer) << far.browser_stderr();
  ASSERT_TRUE(apply_answer_step(*rt, publisher.pc, *first_answer).ok());
  auto second = create_tracks_offer_step(*rt, publisher.pc, publisher.video_track, publisher.audio_track);
  ASSERT_TRUE(second.ok()) << second.error().message;
  auto second_answer = far.answer(2, second->sdp);
  ASSERT_TRUE(second_answer) << far.browser_stderr();
  ASSERT_TRUE(apply_tracks_answer_step(*rt, publisher.pc, *second_answer).ok());
  for (int i = 0; i < 400 && publisher.pc->connection_state() != rtc::PeerConnectionState::connected; ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_EQ(publisher.pc->connection_state(), rtc::PeerConnectionState::connected) << far.browser_stderr();
  const int64_t judged_from = base::system_clock().perf_100ns() + 1'000'000;  // 100 ms on
  const auto judged = [judged_from](auto clicks) {
    std::erase_if(clicks, [&](const auto& c) { return at_of(c.second) < judged_from; });
    return clicks;
  };

  // The frame loop's part: 30 pictures a second and a white one at each flip,
  // sent in the order they were captured, 60 ms after their capture (the
  // encoder's time). It goes on until 300 ms after the game ended, within a bound.
  const auto now_us = [origin] { return (base::system_clock().perf_100ns() - origin) / 10; };
  int64_t next_frame = now_us();
  size_t flips_sent = 0;
  int frames_sent = 0;
  std::vector<std::pair<int64_t, int>> pending;  // capture time, flip number (0: none)
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(g.seconds) + 10s;
  std::optional<std::chrono::steady_clock::time_point> game_ended;
  while (std::chrono::steady_clock::now() < limit) {
    if (!game_ended && !game.running()) game_ended = std::chrono::steady_clock::now();
    if (game_ended && std::chrono::steady_clock::now() > *game_ended + 300ms) break;
    const int64_t now = now_us();
    for (; next_frame <= now; next_frame += 33'333) pending.emplace_back(next_frame, 0);
    for (const auto& [n, at] : judged(pa_test::click_instants(game.stdout_text())))
      if (size_t(n) > flips_sent) {
        pending.emplace_back((at - origin) / 10, n);
        flips_sent = size_t(n);
      }
    std::sort(pending.begin(), pending.end());
    size_t sent = 0;
    for (; sent < pending.size() && pending[sent].first <= now - 60'000; ++sent) {
      auto au = pictures.next(pending[sent].second != 0);
      ASSERT_FALSE(au.empty());
      ASSERT_TRUE(rt->block_on(write_video_frame(video, au, pending[sent].first)).ok());
      ++frames_sent;
    }
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(sent));
    std::this_thread::sleep_for(4ms);
  }
  stop_audio.f();
  ASSERT_TRUE(game.wait(10s).has_value()) << game.stderr_text();

  // The far end's view, once the last pictures are through its jitter buffer and
  // a sender report of each track came after them.
  Json report;
  uint32_t audio_ssrc = 0, video_ssrc = 0;
  const bool through = testsupport::eventually(
      [&] {
        report = far.report();
        if (!report.is_object() || !report["lipSync"].is_object()) return false;
        const Json& sync = report["lipSync"];
        if (!sync["audio"]["ssrc"].is_number() || !sync["video"]["ssrc"].is_number()) return false;
        audio_ssrc = sync["audio"]["ssrc"].get<uint32_t>();
        video_ssrc = sync["video"]["ssrc"].get<uint32_t>();
        return sync["video"]["frames"].get<int>() >= frames_sent - 3 && reports_of(report, audio_ssrc).size() >= 2 &&
               reports_of(report, video_ssrc).size() >= 2;
      },
      10s, 200ms);
  (void)publisher.pc->close();
  rt->shutdown();
  ASSERT_TRUE(through) << frames_sent << " pictures sent; the far end: " << report.dump() << "\n"
                       << far.browser_stderr();
  EXPECT_TRUE(report["errors"].empty()) << report["errors"].dump();
  if (std::getenv("BT_SHOW_LOG")) std::cout << report.dump() << "\n";

  const auto audio_reports = reports_of(report, audio_ssrc), video_reports = reports_of(report, video_ssrc);
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48'000, 2, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  opus_int32 lookahead = 0;
  opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
  opus_encoder_destroy(enc);
  std::vector<double> heard, flipped;
  for (const auto& o : report["lipSync"]["audio"]["onsets"])
    heard.push_back(*ntp_seconds(audio_reports, o.get<uint32_t>() - uint32_t(lookahead), 48'000));
  for (const auto& f : report["lipSync"]["video"]["flashes"])
    flipped.push_back(*ntp_seconds(video_reports, f.get<uint32_t>(), 90'000));

  std::vector<double> d;
  for (double v : flipped) {
    double best = 1e9;
    for (double a : heard)
      if (std::abs(a - v) < std::abs(best)) best = a - v;
    if (std::abs(best) < 0.1) d.push_back(best * 1000);
  }
  // The game flips only for clicks it could time soundly; when its own timing
  // slipped for more than a quarter of them, the run says nothing of the stream.
  const auto timed = judged(pa_test::click_reports(game.stdout_text()));
  ASSERT_FALSE(timed.empty()) << game.stdout_text();
  const size_t flips = judged(pa_test::click_instants(game.stdout_text())).size();
  // What in the run itself says it cannot be judged: the game could not time
  // its clicks, the server ran its stream dry where it did not make it, or the
  // far end decoded sound or pictures it could not put to a packet.
  std::string cause;
  if (flips < timed.size() * 3 / 4)
    cause = "the game's timing slipped for " + std::to_string(timed.size() - flips) + " of " +
            std::to_string(timed.size()) + " clicks";
  else if (const int dry = pa_test::underruns(game.stdout_text()); dry > 0 && d.size() < flipped.size() * 3 / 4)
    cause = "the server ran the game's stream dry " + std::to_string(dry) + " times";
  else if (const int unstamped = report["lipSync"].value("unstamped", 0);
           unstamped > 0 && d.size() < flipped.size() * 3 / 4)
    cause = "the far end's jitter buffer gave out " + std::to_string(unstamped) + " buffers it could not time";
  if (!cause.empty() && !last_run) {
    std::cout << pa_test::sync_case_text(c) << ": " << d.size() << " flips heard of " << flipped.size() << "\n";
    disturbed = cause;
    return;
  }
  if (!cause.empty()) std::cout << "  judged although " << cause << "\n";
  ASSERT_GE(flips, timed.size() * 3 / 4) << "the game could not time its clicks";
  ASSERT_GE(flipped.size(), flips * 3 / 4) << flipped.size() << " of " << flips << " flips seen: " << report.dump();
  ASSERT_GE(d.size(), flipped.size() * 3 / 4)
      << d.size() << " of " << flipped.size() << " flips heard: " << report.dump();
  ASSERT_FALSE(d.empty());
  std::sort(d.begin(), d.end());
  auto at = [&](double q) { return d[std::min(d.size() - 1, size_t(q * double(d.size())))]; };
  std::cout << pa_test::sync_case_text(c) << " (the sink's latency "
            << pa_test::sink_latency_ms(pa_test::click_reports(game.stdout_text())) << " ms): " << d.size()
            << " flips, audio minus video at webrtcbin: median " << at(0.5) << " ms, p10 " << at(0.1) << " ms, p90 "
            << at(0.9) << " ms (" << report["lipSync"].value("unstamped", 0) << " decoded buffers matched no packet)\n";
  EXPECT_LE(std::abs(at(0.5)), 10.0);
  EXPECT_LE(at(0.9) - at(0.1), 20.0);
}

TEST_P(LipSync, TheFarEndPutsEachClickWithItsFlippedPicture) {
  for (int run = 1; run <= 2; ++run) {
    std::string disturbed;
    run_lip_sync(GetParam(), run == 2, disturbed);
    if (disturbed.empty() || IsSkipped() || HasFatalFailure()) return;
    std::cout << "  the run was disturbed (" << disturbed << "): running the case once more\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, LipSync, ::testing::ValuesIn(pa_test::sync_cases()),
                         [](const ::testing::TestParamInfo<pa_test::SyncCase>& i) {
                           return pa_test::sync_case_name(i.param);
                         });

}  // namespace
}  // namespace tamarin
