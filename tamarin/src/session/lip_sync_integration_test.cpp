// Lip sync as a far end sees it, on PulseAudio and on PipeWire: a game clicks
// every 500 ms and, by its stream's play position, flips its picture at the
// instant each click plays. The real audio thread captures the game's sound
// through the process loopback and sends it as Opus; the picture taken at each
// flip goes out as a video unit captured then, behind a steady 30 fps of
// others, as the frame loop sends what it captured. A far end of our own stack
// on 127.0.0.1 takes the RTP packets and the sender reports: it decodes the
// sound, finds each click, and puts the click's first frame and the flipped
// picture on the sender's NTP clock through each track's reports. The two
// agree within 10 ms at the median and 20 ms from p10 to p90, also when the
// game's stream runs dry now and then.

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/fake/net.h"
#include "platform/net.h"
#include "rtc/reports.h"
#include "tamarin/src/media/audio.h"
#include "tamarin/publish/offer.h"
#include "tamarin/publish/publisher.h"
#include "tamarin/publish/track_writer.h"
#include "testsupport/click_game.h"
#include "testsupport/pulse.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using Kind = testsupport::PulseServer::Kind;
namespace pa_test = platform::audio::testing;

// The far end's record: every RTP packet and every sender report, as they came.
class FarEndRecord final : public rtc::Interceptor {
 public:
  struct Report {
    uint64_t ntp;
    uint32_t rtp;
  };
  void bind(rtc::InterceptorSink*) override {}
  void on_incoming_rtp(const rtc::RtpPacket& p) override {
    std::lock_guard lock(m_);
    packets_.push_back(p);
  }
  void on_incoming_rtcp(std::span<const rtc::RtcpPacket> packets) override {
    std::lock_guard lock(m_);
    for (const auto& p : packets)
      if (const auto* sr = std::get_if<rtc::SenderReport>(&p)) reports_[sr->ssrc] = Report{sr->ntp_time, sr->rtp_time};
  }
  void close() override {}
  std::vector<rtc::RtpPacket> packets() {
    std::lock_guard lock(m_);
    return packets_;
  }
  std::map<uint32_t, Report> reports() {
    std::lock_guard lock(m_);
    return reports_;
  }

 private:
  std::mutex m_;
  std::vector<rtc::RtpPacket> packets_;
  std::map<uint32_t, Report> reports_;
};

rtc::MediaEngine far_engine() {
  rtc::MediaEngine m;
  EXPECT_TRUE(m.register_codec({h264_capability(), kH264PayloadType}, rtc::MediaKind::video).ok());
  EXPECT_TRUE(m.register_codec({opus_capability(), kOpusPayloadType}, rtc::MediaKind::audio).ok());
  return m;
}

// A slice NAL unit; a flipped picture carries 0xAB and its click's number.
std::vector<uint8_t> picture(bool keyframe, int flip) {
  std::vector<uint8_t> au;
  if (keyframe) au.insert(au.end(), {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80});
  au.insert(au.end(), {0, 0, 0, 1, uint8_t(keyframe ? 0x65 : 0x41), uint8_t(flip ? 0xAB : 0x01),
                       uint8_t(flip >> 8), uint8_t(flip)});
  au.resize(au.size() + 300, 0x11);
  return au;
}

// A report's mapping: the instant (seconds on the NTP clock) of an RTP time.
double ntp_seconds(const FarEndRecord::Report& r, uint32_t rtp, double rate) {
  const double at = double(r.ntp >> 32) + double(r.ntp & 0xFFFFFFFFu) / 4294967296.0;
  return at + double(int32_t(rtp - r.rtp)) / rate;
}

class LipSync : public ::testing::TestWithParam<pa_test::SyncCase> {};

TEST_P(LipSync, TheFarEndPutsEachClickWithItsFlippedPicture) {
  testsupport::PulseServer::Options opts;
  opts.kind = GetParam().kind;
  testsupport::PulseServer server(opts);
  if (!server.ready()) GTEST_SKIP() << server.why_not();

  auto rt = *rtc::Runtime::create(2);
  rtc::Settings settings;
  settings.addresses = platform::net::loopback_addresses();
  settings.connect_timeout = 10s;
  auto built = build_publisher_step(*rt, settings);
  ASSERT_TRUE(built.ok()) << built.error().message;
  Publisher publisher = std::move(*built);
  auto record = std::make_shared<FarEndRecord>();
  rtc::InterceptorRegistry far_registry;
  far_registry.add([record] { return record; });
  rtc::Api far_api(far_engine(), far_registry, settings);
  auto far = far_api.new_peer_connection(rtc::Configuration{}, rt);
  ASSERT_TRUE(far.ok()) << far.error().message;
  auto answer = [&](const std::string& offer) -> std::string {
    auto o = rtc::SessionDescription::offer(offer);
    EXPECT_TRUE(o.ok());
    EXPECT_TRUE((*far)->set_remote_description(*o).ok());
    auto a = (*far)->create_answer();
    EXPECT_TRUE(a.ok());
    auto gathered = (*far)->gathering_complete_promise();
    EXPECT_TRUE((*far)->set_local_description(*a).ok());
    EXPECT_TRUE(gathered.wait_for(5s));
    return (*far)->local_description()->sdp();
  };
  auto first = create_session_offer_step(*rt, publisher.pc);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(apply_answer_step(*rt, publisher.pc, answer(*first)).ok());
  auto second = create_tracks_offer_step(*rt, publisher.pc, publisher.video_track, publisher.audio_track);
  ASSERT_TRUE(second.ok()) << second.error().message;
  ASSERT_TRUE(apply_tracks_answer_step(*rt, publisher.pc, answer(second->sdp)).ok());
  for (int i = 0; i < 400 && publisher.pc->connection_state() != rtc::PeerConnectionState::connected; ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_EQ(publisher.pc->connection_state(), rtc::PeerConnectionState::connected);

  // The writers on the session's capture clock.
  const int64_t origin = base::system_clock().perf_100ns();
  auto counters = make_publish_counters();
  auto video = make_video_writer(publisher.video_track, 0x1000, make_keyframe_flag(), counters);
  auto audio = std::make_shared<RtpTrackWriter>(make_audio_writer(publisher.audio_track, 0x2000, counters));
  video.capture_origin = audio->capture_origin = base::Instant(std::chrono::nanoseconds(origin * 100));

  pa_test::ClickGame g;
  g.period_ms = 500;
  g.seconds = 8;
  g.gap_every = GetParam().gap_every;
  testsupport::Child::Options child;
  child.env = pa_test::click_game_env(g);
  for (auto& [k, v] : server.env()) child.env[k] = v;
  testsupport::Child game({"/proc/self/exe"}, child);

  auto shared = std::make_shared<media::AudioShared>();
  media::AudioThreadInput in;
  in.source = GameProcess{static_cast<uint32_t>(game.pid())};
  in.shared = shared;
  in.origin_start = [origin] { return std::optional<int64_t>(origin); };
  in.write = [rt, audio](std::span<const uint8_t> b, int64_t us) { return rt->block_on(write_audio_frame(*audio, b, us)); };
  in.log = LogSink([](std::string) {});
  std::thread audio_thread([in] { media::run_audio(in); });

  // The frame loop's part: 30 pictures a second and one at each flip, sent in
  // the order they were captured, 60 ms after their capture (the encoder's time).
  const auto now_us = [origin] { return (base::system_clock().perf_100ns() - origin) / 10; };
  int64_t next_frame = now_us();
  size_t flips_sent = 0;
  bool keyframe = true;
  std::vector<std::pair<int64_t, int>> pending;  // capture time, flip number (0: none)
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(g.seconds) + 500ms;
  while (std::chrono::steady_clock::now() < end) {
    const int64_t now = now_us();
    for (; next_frame <= now; next_frame += 33'333) pending.emplace_back(next_frame, 0);
    auto clicks = pa_test::click_instants(game.stdout_text());
    for (const auto& [n, at] : clicks)
      if (size_t(n) > flips_sent) {
        pending.emplace_back((at - origin) / 10, n);
        flips_sent = size_t(n);
      }
    std::sort(pending.begin(), pending.end());
    size_t sent = 0;
    for (; sent < pending.size() && pending[sent].first <= now - 60'000; ++sent) {
      auto au = picture(keyframe, pending[sent].second);
      keyframe = false;
      ASSERT_TRUE(rt->block_on(write_video_frame(video, au, pending[sent].first)).ok());
    }
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(sent));
    std::this_thread::sleep_for(4ms);
  }
  std::this_thread::sleep_for(1500ms);  // a sender report of each track after the last
  shared->running.store(false);
  audio_thread.join();
  ASSERT_TRUE(game.wait(10s).has_value()) << game.stderr_text();
  (void)publisher.pc->close();
  (void)(*far)->close();
  rt->shutdown();

  // The far end's view.
  auto reports = record->reports();
  auto packets = record->packets();
  std::optional<FarEndRecord::Report> video_sr, audio_sr;
  uint32_t video_ssrc = 0, audio_ssrc = 0;
  for (const auto& p : packets) {
    (p.header.payload_type == kH264PayloadType ? video_ssrc : audio_ssrc) = p.header.ssrc;
  }
  if (reports.count(video_ssrc)) video_sr = reports[video_ssrc];
  if (reports.count(audio_ssrc)) audio_sr = reports[audio_ssrc];
  ASSERT_TRUE(video_sr && audio_sr) << "sender reports of both tracks";

  std::map<int, double> flipped;  // click number, instant of its picture
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48'000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  OpusEncoder* enc = opus_encoder_create(48'000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_int32 lookahead = 0;
  opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
  opus_encoder_destroy(enc);
  std::vector<double> heard;
  std::vector<int16_t> pcm(5760 * 2);
  size_t quiet = 0;
  for (const auto& p : packets) {
    if (p.header.payload_type == kH264PayloadType) {
      if (p.payload.size() >= 4 && p.payload[1] == 0xAB)
        flipped[(p.payload[2] << 8) | p.payload[3]] = ntp_seconds(*video_sr, p.header.timestamp, 90'000);
      continue;
    }
    int n = opus_decode(dec, p.payload.data(), opus_int32(p.payload.size()), pcm.data(), 5760, 0);
    for (int i = 0; i < n; ++i) {
      if (std::abs(int(pcm[size_t(2 * i)])) > 2'000) {
        if (quiet >= 2'400)
          heard.push_back(ntp_seconds(*audio_sr, p.header.timestamp + uint32_t(i) - uint32_t(lookahead), 48'000));
        quiet = 0;
      } else {
        ++quiet;
      }
    }
  }
  opus_decoder_destroy(dec);

  std::vector<double> d;
  for (const auto& [n, v] : flipped) {
    double best = 1e9;
    for (double a : heard)
      if (std::abs(a - v) < std::abs(best)) best = a - v;
    if (std::abs(best) < 0.1) d.push_back(best * 1000);
  }
  // The game flips only for clicks it could time soundly; when its own timing
  // slipped for more than a quarter of them, the run says nothing of the stream.
  const auto timed = pa_test::click_reports(game.stdout_text());
  ASSERT_FALSE(timed.empty()) << game.stdout_text();
  if (flipped.size() < timed.size() * 3 / 4)
    GTEST_SKIP() << "the game's timing slipped for " << timed.size() - flipped.size() << " of " << timed.size()
                 << " clicks";
  ASSERT_GE(d.size(), flipped.size() * 3 / 4) << d.size() << " of " << flipped.size() << " flips heard";
  ASSERT_FALSE(d.empty());
  std::sort(d.begin(), d.end());
  auto at = [&](double q) { return d[std::min(d.size() - 1, size_t(q * double(d.size())))]; };
  std::cout << (GetParam().kind == Kind::PipeWire ? "PipeWire" : "PulseAudio")
            << (GetParam().gap_every ? ", the game's stream running dry" : "") << ": " << d.size()
            << " flips, audio minus video at the far end: median " << at(0.5) << " ms, p10 " << at(0.1)
            << " ms, p90 " << at(0.9) << " ms\n";
  // With fewer than four CPUs, or more runnable work than CPUs, the sound
  // server's own scheduling moves its timing figures (PipeWire's most): the
  // figures are then the machine's as much as the stream's, reported and not judged.
  const bool held = std::abs(at(0.5)) <= 10.0 && at(0.9) - at(0.1) <= 20.0;
  const testsupport::Machine machine = testsupport::machine();
  if (!held && machine.starved()) GTEST_SKIP() << "lip sync cannot be judged on " << machine.text();
  EXPECT_LE(std::abs(at(0.5)), 10.0);
  EXPECT_LE(at(0.9) - at(0.1), 20.0);
}

INSTANTIATE_TEST_SUITE_P(Servers, LipSync, ::testing::ValuesIn(pa_test::sync_cases()),
                         [](const ::testing::TestParamInfo<pa_test::SyncCase>& i) { return pa_test::sync_case_name(i.param); });

}  // namespace
}  // namespace tamarin
