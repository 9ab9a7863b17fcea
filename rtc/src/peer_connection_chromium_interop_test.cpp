// Headless Chromium answers our two offers as the SFU would and decodes what we
// send: H.264 encoded here with x264 and Opus from libopus, through the stack's
// own packetizers, interceptors, SRTP and ICE on 127.0.0.1.

#include <gtest/gtest.h>

#include "tests/interop_support.h"

namespace {

using namespace rtc;
using namespace interop;
using namespace std::chrono_literals;

TEST(ChromiumInterop, AnswersBothOffersAndDecodesOurVideo) {
  if (auto missing = browser_missing()) GTEST_SKIP() << *missing;
  BrowserExchange ex;
  ASSERT_GT(ex.port(), 0);
  testsupport::TempDir profile;
  testsupport::Child browser(browser_command(ex.url(), profile, 2));

  // Drop one video packet on the wire now and then, so the browser asks for it again.
  std::atomic<int> video_packets{0};
  std::atomic<uint16_t> dropped_sequence{0};
  std::atomic<bool> dropped{false};
  Settings settings;
  settings.addresses = platform::net::loopback_addresses();
  settings.connect_timeout = 20s;
  settings.drop_outgoing_rtp = [&](const RtpHeaderView& h) {
    if (h.payload_type != 102) return false;
    if (++video_packets == 40 && !dropped.exchange(true)) {
      dropped_sequence = h.sequence;
      return true;
    }
    return false;
  };

  auto rt = Runtime::create(2).value();
  Api api(publisher_engine(), publisher_interceptors(), settings);
  auto pc_result = rt->block_on([&] { return api.new_peer_connection(Configuration{}); });
  ASSERT_TRUE(pc_result.ok()) << pc_result.error().message;
  auto pc = *pc_result;
  std::mutex state_m;
  std::vector<PeerConnectionState> states;
  pc->on_connection_state_change([&](PeerConnectionState s) {
    std::lock_guard<std::mutex> lock(state_m);
    states.push_back(s);
  });
  auto connected = [&] {
    std::lock_guard<std::mutex> lock(state_m);
    return std::find(states.begin(), states.end(), PeerConnectionState::connected) != states.end();
  };

  auto offer_now = [&]() -> std::string {
    auto offer = pc->create_offer();
    EXPECT_TRUE(offer.ok());
    auto gathered = pc->gathering_complete_promise();
    EXPECT_TRUE(pc->set_local_description(*offer).ok());
    EXPECT_TRUE(gathered.wait_for(10s));
    return pc->local_description()->sdp();
  };

  // First exchange: the receive-only audio section opens the session.
  ASSERT_TRUE(pc->add_transceiver_from_kind(MediaKind::audio, {Direction::recvonly, {}}).ok());
  ex.offer(1, offer_now());
  auto answer1 = ex.answer(1, browser, 60s);
  ASSERT_TRUE(answer1) << browser.stderr_text();
  auto a1 = SessionDescription::answer(*answer1);
  ASSERT_TRUE(a1.ok()) << a1.error().message;
  ASSERT_TRUE(pc->set_remote_description(*a1).ok());
  ASSERT_TRUE(testsupport::eventually(connected, 20s)) << browser.stderr_text();

  // Second exchange: video and audio tracks in the same BUNDLE.
  auto video_track = interop::video_track();
  auto audio_track = interop::audio_track();
  auto vt = pc->add_transceiver_from_track(video_track, {Direction::sendonly, {}});
  auto at = pc->add_transceiver_from_track(audio_track, {Direction::sendonly, {}});
  ASSERT_TRUE(vt.ok() && at.ok());
  ex.offer(2, offer_now());
  auto answer2 = ex.answer(2, browser, 60s);
  ASSERT_TRUE(answer2) << browser.stderr_text();
  auto a2 = SessionDescription::answer(*answer2);
  ASSERT_TRUE(a2.ok()) << a2.error().message;
  ASSERT_TRUE(pc->set_remote_description(*a2).ok());

  // Collect the RTCP the browser sends about our video.
  auto sender = (*vt)->sender();
  uint32_t video_ssrc = sender->get_parameters().encodings.at(0).ssrc;
  std::atomic<int> reports{0}, reports_with_lsr{0}, keyframe_requests{0}, nacks{0};
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      auto batch = sender->read_rtcp_for(200ms);
      if (!batch) continue;
      for (const auto& p : *batch) {
        const std::vector<ReportBlock>* blocks = nullptr;
        if (auto* rr = std::get_if<ReceiverReport>(&p)) blocks = &rr->reports;
        if (auto* sr = std::get_if<SenderReport>(&p)) blocks = &sr->reports;
        if (blocks)
          for (const auto& b : *blocks)
            if (b.ssrc == video_ssrc) {
              ++reports;
              if (b.last_sender_report != 0) ++reports_with_lsr;
            }
        if (std::holds_alternative<PictureLossIndication>(p) || std::holds_alternative<FullIntraRequest>(p)) ++keyframe_requests;
        if (std::holds_alternative<GenericNack>(p)) ++nacks;
      }
    }
  });
  struct JoinReader {
    std::atomic<bool>& flag;
    std::thread& t;
    ~JoinReader() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } join_reader{reading, reader};

  // Three seconds of 30 fps video and 50 packets a second of Opus.
  H264Encoder encoder;
  ASSERT_TRUE(encoder.ok());
  Packetizer video(kDefaultMtu, 102, 1, std::make_unique<H264Payloader>(), 90000);
  Packetizer audio(kDefaultMtu, 111, 2, std::make_unique<OpusPayloader>(), 48000);
  OpusTone tone;
  ASSERT_TRUE(tone.ok());
  auto start = std::chrono::steady_clock::now();
  int audio_frames = 0;
  for (int n = 0; n < 90; ++n) {
    auto au = encoder.encode(n);
    if (!au.empty()) {
      auto packets = video.packetize(au, 0);
      ASSERT_TRUE(packets.ok()) << packets.error().message;
      for (const auto& p : *packets) ASSERT_TRUE(video_track->write_rtp(p).ok());
    }
    video.skip(3000);
    auto due = start + std::chrono::milliseconds(33 * (n + 1));
    while (audio_frames * 20 < 33 * (n + 1)) {
      auto opus_packet = tone.next();
      ASSERT_FALSE(opus_packet.empty());
      auto packets = audio.packetize(opus_packet, 960);
      ASSERT_TRUE(packets.ok());
      for (const auto& p : *packets) ASSERT_TRUE(audio_track->write_rtp(p).ok());
      ++audio_frames;
    }
    std::this_thread::sleep_until(due);
  }

  // The browser decoded frames at the size we sent and received our audio.
  nlohmann::json report;
  bool decoded = testsupport::eventually(
      [&] {
        report = ex.report();
        return report.is_object() && report["video"].is_object() && report["video"]["framesDecoded"].get<int>() >= 60 &&
               report["audio"].is_object() && report["audio"]["packetsReceived"].get<int>() > 50;
      },
      10s, 100ms);
  ASSERT_TRUE(decoded) << report.dump() << "\n" << browser.stderr_text();
  EXPECT_EQ(report["video"]["frameWidth"].get<int>(), kWidth);
  EXPECT_EQ(report["video"]["frameHeight"].get<int>(), kHeight);
  EXPECT_EQ(report["state"], "connected");
  EXPECT_EQ(report["video"]["ssrc"].get<uint32_t>(), video_ssrc);

  // Receiver reports about our video came back, at least one computed against our
  // sender report (LSR set), and the dropped packet was asked for and sent again.
  EXPECT_TRUE(testsupport::eventually([&] { return reports_with_lsr > 0; }, 5s)) << reports;
  EXPECT_TRUE(dropped);
  EXPECT_GE(nacks.load() + report["video"]["nackCount"].get<int>(), 1);
  EXPECT_EQ(report["video"]["packetsLost"].get<int>(), 0) << "the resent packet should have filled the gap";

  auto stats = pc->get_stats();
  // Chromium sends its ClientHello as soon as its side of ICE works, often before
  // ours has a pair: our flight must wait for the pair, not go out into nothing.
  EXPECT_EQ(stats.dtls_datagrams_unsent, 0u);
  bool video_bytes = false;
  for (const auto& o : stats.outbound_rtp)
    if (o.kind == "video" && o.bytes_sent > 10000) video_bytes = true;
  EXPECT_TRUE(video_bytes);

  ex.finish();
  EXPECT_TRUE(browser.wait(20s).has_value());
  reading = false;
  reader.join();
  ASSERT_TRUE(pc->close().ok());
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::closed);
  rt->shutdown();
}

}  // namespace
