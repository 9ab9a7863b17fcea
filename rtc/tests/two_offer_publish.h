#pragma once
// The publisher's half of the interop tests whose far end (headless Chromium, or
// GStreamer's webrtcbin) answers through a BrowserExchange: the two offers the
// session makes (a receive-only audio section first, then H.264 and Opus in the
// same BUNDLE), three seconds of x264 video and Opus through the stack's own
// packetizers, interceptors, SRTP and ICE on 127.0.0.1, with one video packet
// dropped on the wire so the far end has to ask for it again.
//
//   PublishOutcome out;
//   publish_two_offers(ex, far_end, out);
//   if (HasFatalFailure()) return;
//   EXPECT_EQ(out.report["video"]["frameWidth"], kWidth); ...

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fake/net.h"
#include "rtc/tests/interop_support.h"

namespace interop {

struct PublishOutcome {
  nlohmann::json report;  // the far end's statistics once it decoded enough
  uint32_t video_ssrc = 0;
  int receiver_reports = 0;            // report blocks about our video
  int receiver_reports_with_lsr = 0;   // ... computed against one of our sender reports
  int nacks = 0;                       // NACK packets about our video
  bool dropped = false;                // the one video packet was held back
  bool video_bytes_sent = false;       // our own statistics count the video
  uint64_t dtls_datagrams_unsent = 0;  // handshake datagrams ICE could not send
  bool far_end_exited = false;         // the far end ended by itself once told
};

inline void publish_two_offers(BrowserExchange& ex, testsupport::Child& far_end, PublishOutcome& out) {
  using namespace rtc;
  using namespace std::chrono_literals;

  // Drop one video packet on the wire, so the far end asks for it again.
  std::atomic<int> video_packets{0};
  std::atomic<bool> dropped{false};
  Settings settings;
  settings.addresses = platform::net::loopback_addresses();
  settings.connect_timeout = 20s;
  settings.drop_outgoing_rtp = [&](const RtpHeaderView& h) {
    return h.payload_type == 102 && ++video_packets == 40 && !dropped.exchange(true);
  };

  // Declared before the connection: its state handler writes here until it closes.
  std::mutex state_m;
  std::vector<PeerConnectionState> states;
  auto rt = Runtime::create(2).value();
  Api api(publisher_engine(), publisher_interceptors(), settings);
  auto pc_result = rt->block_on([&] { return api.new_peer_connection(Configuration{}); });
  ASSERT_TRUE(pc_result.ok()) << pc_result.error().message;
  auto pc = *pc_result;
  struct Close {
    std::shared_ptr<PeerConnection> pc;
    Runtime& rt;
    ~Close() {
      (void)pc->close();
      rt.shutdown();
    }
  } close{pc, *rt};
  pc->on_connection_state_change([&](PeerConnectionState s) {
    std::lock_guard<std::mutex> lock(state_m);
    states.push_back(s);
  });
  auto connected = [&] {
    std::lock_guard<std::mutex> lock(state_m);
    return std::find(states.begin(), states.end(), PeerConnectionState::connected) != states.end();
  };
  auto exchange = [&](int n) {
    ex.offer(n, offer_with_candidates(*pc));
    auto answer = ex.answer(n, far_end, 60s);
    ASSERT_TRUE(answer) << far_end.stderr_text();
    auto a = SessionDescription::answer(*answer);
    ASSERT_TRUE(a.ok()) << a.error().message << "\n" << *answer;
    ASSERT_TRUE(pc->set_remote_description(*a).ok()) << *answer;
  };

  // First exchange: the receive-only audio section opens the session.
  ASSERT_TRUE(pc->add_transceiver_from_kind(MediaKind::audio, {Direction::recvonly, {}}).ok());
  exchange(1);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(testsupport::eventually(connected, 20s)) << far_end.stderr_text();

  // Second exchange: video and audio tracks in the same BUNDLE.
  auto video_track = interop::video_track();
  auto audio_track = interop::audio_track();
  auto vt = pc->add_transceiver_from_track(video_track, {Direction::sendonly, {}});
  auto at = pc->add_transceiver_from_track(audio_track, {Direction::sendonly, {}});
  ASSERT_TRUE(vt.ok() && at.ok());
  exchange(2);
  if (::testing::Test::HasFatalFailure()) return;

  // Collect the RTCP the far end sends about our video.
  auto sender = (*vt)->sender();
  out.video_ssrc = sender->get_parameters().encodings.at(0).ssrc;
  std::atomic<int> reports{0}, reports_with_lsr{0}, nacks{0};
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
            if (b.ssrc == out.video_ssrc) {
              ++reports;
              if (b.last_sender_report != 0) ++reports_with_lsr;
            }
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

  // 30 fps video and 50 packets a second of Opus: three seconds, and on (up to
  // fifteen) until the far end has decoded enough and reported on our video
  // against one of our sender reports (LSR set), which a busy far end may do late.
  H264Encoder encoder;
  ASSERT_TRUE(encoder.ok());
  OpusTone tone;
  ASSERT_TRUE(tone.ok());
  Packetizer video(kDefaultMtu, 102, 1, std::make_unique<H264Payloader>(), 90000);
  Packetizer audio(kDefaultMtu, 111, 2, std::make_unique<OpusPayloader>(), 48000);
  auto received = [&] {
    out.report = ex.report();
    return BrowserExchange::decoded(out.report, 60) && out.report["audio"].is_object() &&
           out.report["audio"].value("packetsReceived", 0) > 50;
  };
  auto enough = [&] { return received() && reports_with_lsr > 0; };
  auto start = std::chrono::steady_clock::now();
  int audio_frames = 0;
  for (int n = 0; n < 30 * 15 && !(n >= 90 && n % 10 == 0 && enough()); ++n) {
    auto au = encoder.encode(n);
    if (!au.empty()) {
      auto packets = video.packetize(au, 0);
      ASSERT_TRUE(packets.ok()) << packets.error().message;
      for (const auto& p : *packets) ASSERT_TRUE(video_track->write_rtp(p).ok());
    }
    video.skip(3000);
    while (audio_frames * 20 < 33 * (n + 1)) {
      auto opus_packet = tone.next();
      ASSERT_FALSE(opus_packet.empty());
      auto packets = audio.packetize(opus_packet, 960);
      ASSERT_TRUE(packets.ok());
      for (const auto& p : *packets) ASSERT_TRUE(audio_track->write_rtp(p).ok());
      ++audio_frames;
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (n + 1)));
  }
  // The far end decoded most of the frames and received the audio.
  testsupport::eventually(enough, 10s, 100ms);
  ASSERT_TRUE(received()) << out.report.dump() << "\n" << far_end.stderr_text();
  out.receiver_reports = reports;
  out.receiver_reports_with_lsr = reports_with_lsr;
  out.nacks = nacks;
  out.dropped = dropped;
  auto stats = pc->get_stats();
  out.dtls_datagrams_unsent = stats.dtls_datagrams_unsent;
  for (const auto& o : stats.outbound_rtp)
    if (o.kind == "video" && o.bytes_sent > 10000) out.video_bytes_sent = true;

  ex.finish();
  out.far_end_exited = far_end.wait(20s).has_value();
  ASSERT_TRUE(pc->close().ok());
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::closed);
}

}  // namespace interop
