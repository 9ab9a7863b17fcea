// The whole publishing road against a far end of our own stack on 127.0.0.1: build
// the publisher, both offers and answers, write video and audio through the track
// writers, and read the far end's reports and keyframe requests in the RTCP task.
// One video packet is lost on the way: the far end's NACK generator asks for it and
// our NACK responder sends it again. The far end also asks for a keyframe and sends
// receiver reports that answer our sender reports.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fake/net.h"
#include "platform/net.h"
#include "rtc/reports.h"
#include "tamarin/publish/offer.h"
#include "tamarin/publish/publisher.h"
#include "tamarin/publish/track_writer.h"
#include "tamarin/src/publish/sender_task.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;

// On the far end: for each incoming video stream, asks once for a keyframe; counts
// how often each packet arrives.
class FarEndViewer final : public rtc::Interceptor {
 public:
  void bind(rtc::InterceptorSink* sink) override {
    std::lock_guard lock(mutex_);
    sink_ = sink;
  }
  void on_incoming_rtp(const rtc::RtpPacket& p) override {
    std::lock_guard lock(mutex_);
    arrivals_[{p.header.ssrc, p.header.sequence}] += 1;
    cv_.notify_all();
    if (p.header.payload_type != kH264PayloadType || !sink_ || asked_.count(p.header.ssrc)) return;
    asked_.insert(p.header.ssrc);
    std::vector<rtc::RtcpPacket> ask = {rtc::PictureLossIndication{1, p.header.ssrc}};
    first_[p.header.ssrc] = p.header.sequence;
    if (auto bytes = rtc::serialize_rtcp_compound(ask); bytes.ok()) sink_->send_rtcp(*bytes);
  }
  void close() override {
    std::lock_guard lock(mutex_);
    sink_ = nullptr;
  }

  // Waits until `pred` holds over the arrivals, at most `limit`.
  template <class Pred>
  bool wait_until(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(arrivals_, first_); });
  }

  using Arrivals = std::map<std::pair<uint32_t, uint16_t>, int>;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  rtc::InterceptorSink* sink_ = nullptr;
  std::set<uint32_t> asked_;
  std::map<uint32_t, uint16_t> first_;
  Arrivals arrivals_;
};

rtc::MediaEngine far_engine() {
  rtc::MediaEngine m;
  EXPECT_TRUE(m.register_codec({h264_capability(), kH264PayloadType}, rtc::MediaKind::video).ok());
  EXPECT_TRUE(m.register_codec({opus_capability(), kOpusPayloadType}, rtc::MediaKind::audio).ok());
  m.register_feedback({"nack", ""}, rtc::MediaKind::video);
  m.register_feedback({"nack", "pli"}, rtc::MediaKind::video);
  m.register_feedback({"transport-cc", ""}, rtc::MediaKind::video);
  EXPECT_TRUE(m.register_header_extension(rtc::kTransportWideCcUri, rtc::MediaKind::video).ok());
  m.register_feedback({"transport-cc", ""}, rtc::MediaKind::audio);
  EXPECT_TRUE(m.register_header_extension(rtc::kTransportWideCcUri, rtc::MediaKind::audio).ok());
  return m;
}

std::vector<uint8_t> access_unit(size_t slice_bytes, bool keyframe) {
  std::vector<uint8_t> au;
  auto nal = [&](uint8_t header, size_t n) {
    au.insert(au.end(), {0, 0, 0, 1, header});
    for (size_t i = 1; i < n; ++i) au.push_back(static_cast<uint8_t>(1 + (i * 7) % 250));
  };
  if (keyframe) {
    nal(0x67, 12);
    nal(0x68, 4);
  }
  nal(keyframe ? 0x65 : 0x41, slice_bytes);
  return au;
}

TEST(PublishLoopback, PublishesBothTracksAndReadsTheFarEndsFeedback) {
  auto rt = *rtc::Runtime::create(2);
  rtc::Settings settings;
  settings.addresses = platform::net::loopback_addresses();
  settings.connect_timeout = 10s;
  rtc::Settings far_settings = settings;
  // The tenth video packet is lost once.
  std::atomic<int> video_seen{0};
  std::atomic<int> lost_sequence{-1};
  settings.drop_outgoing_rtp = [&](const rtc::RtpHeaderView& h) {
    if (h.payload_type != kH264PayloadType || ++video_seen != 10) return false;
    lost_sequence = h.sequence;
    return true;
  };

  auto counters = make_publish_counters();
  auto flag = make_keyframe_flag();
  auto built = build_publisher_step(*rt, settings);
  ASSERT_TRUE(built.ok()) << built.error().message;
  Publisher publisher = std::move(*built);

  auto viewer = std::make_shared<FarEndViewer>();
  rtc::InterceptorRegistry far_registry;
  far_registry.add(rtc::nack_generator_factory());
  far_registry.add(rtc::receiver_report_factory());
  far_registry.add([viewer] { return viewer; });
  rtc::Api far_api(far_engine(), far_registry, far_settings);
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
  ASSERT_TRUE(second->video_mid && second->audio_mid);
  ASSERT_TRUE(apply_tracks_answer_step(*rt, publisher.pc, answer(second->sdp)).ok());
  for (int i = 0; i < 200 && publisher.pc->connection_state() != rtc::PeerConnectionState::connected; ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_EQ(publisher.pc->connection_state(), rtc::PeerConnectionState::connected);

  auto video = make_video_writer(publisher.video_track, 0x1000, flag, counters);
  auto audio = make_audio_writer(publisher.audio_track, 0x2000, counters);
  ASSERT_TRUE(spawn_sender_task(*rt, second->video_sender, counters, flag).ok());
  uint32_t video_ssrc = second->video_sender->get_parameters().encodings.at(0).ssrc;

  // 1.6 s of 30 fps video and 50 packets/s audio, so a sender report goes out and a
  // receiver report answers it.
  auto start = std::chrono::steady_clock::now();
  int64_t us = 0;
  for (int frame = 0; frame < 48; ++frame, us += 33'333) {
    auto au = access_unit(frame == 0 ? 5000 : 800, frame == 0);
    auto s = rt->block_on(write_video_frame(video, au, us));
    ASSERT_TRUE(s.ok()) << s.error().message;
    for (int k = 0; k < 2; ++k) {
      std::vector<uint8_t> opus(100, static_cast<uint8_t>(k));
      ASSERT_TRUE(rt->block_on(write_audio_frame(audio, opus, us + k * 20'000)).ok());
    }
    std::this_thread::sleep_until(start + std::chrono::microseconds(us + 33'333));
  }

  // Every packet the writers counted reached the far end, video and audio alike; the
  // lost one because it was asked for and sent again.
  ASSERT_GE(lost_sequence.load(), 0);
  uint64_t written = counters->video_packets.load() + counters->audio_packets.load();
  EXPECT_TRUE(viewer->wait_until(
      3s,
      [&](const FarEndViewer::Arrivals& a, const std::map<uint32_t, uint16_t>&) {
        return a.count({video_ssrc, static_cast<uint16_t>(lost_sequence.load())}) && a.size() >= written;
      }))
      << written << " packets written";
  EXPECT_EQ(counters->audio_packets.load(), 96u);
  EXPECT_GT(counters->video_packets.load(), 48u);

  // The RTCP task saw the keyframe request and a receiver report with a round trip.
  bool reported = false;
  for (int i = 0; i < 200 && !reported; ++i) {
    auto snap = receiver_report_snapshot(*counters);
    reported = snap.reports > 0 && snap.rtt_ms.has_value();
    if (!reported) std::this_thread::sleep_for(25ms);
  }
  auto snap = receiver_report_snapshot(*counters);
  EXPECT_TRUE(reported) << "reports " << snap.reports;
  if (snap.rtt_ms) {
    EXPECT_GE(*snap.rtt_ms, 0.0);
    EXPECT_LT(*snap.rtt_ms, 1000.0);
  }
  EXPECT_GT(snap.last_sequence, 0u);
  EXPECT_TRUE(flag->requested());
  EXPECT_GE(counters->keyframe_requests.load(), 1u);

  // Closing ends the task's reads; the record keeps its values.
  ASSERT_TRUE(publisher.pc->close().ok());
  (void)(*far)->close();
  EXPECT_GE(receiver_report_snapshot(*counters).reports, snap.reports);
  rt->shutdown();
}

}  // namespace
}  // namespace tamarin
