// A far end that floods the publisher with NACKs and keyframe requests, over
// the real stack on 127.0.0.1 (ICE, DTLS, SRTP): what it can make the
// publisher send again stays bounded by what the publisher sent, and the
// keyframe requests reach the sender's RTCP reads without piling up.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>

#include "platform/fake/net.h"
#include "rtc/nack.h"
#include "rtc/peer_connection.h"
#include "rtc/tests/interop_support.h"

namespace {

using namespace rtc;
using namespace std::chrono_literals;

// Every tick: ten 1,200-byte NACKs, each naming the 17 packets that arrived
// last 297 times over, and a keyframe request.
class Flood final : public Interceptor {
 public:
  void bind(InterceptorSink* sink) override { sink_.set(sink); }
  void on_incoming_rtp(const RtpPacket& p) override {
    std::lock_guard lock(mu_);
    ssrc_ = p.header.ssrc;
    last_ = p.header.sequence;
    ++arrived_;
  }
  void tick() override {
    uint32_t ssrc;
    uint16_t last;
    {
      std::lock_guard lock(mu_);
      if (!arrived_) return;
      ssrc = ssrc_;
      last = last_;
    }
    std::vector<RtcpPacket> flood = {
        GenericNack{7, ssrc, std::vector<NackPair>(297, NackPair{uint16_t(last - 16), 0xFFFF})},
        PictureLossIndication{7, ssrc}};
    auto wire = serialize_rtcp_compound(flood);
    for (int i = 0; i < 10 && wire.ok(); ++i) {
      sink_.send_rtcp(*wire);
      sent_ += 1;
    }
  }
  void close() override { sink_.clear(); }
  uint64_t arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  std::atomic<uint64_t> sent_{0};

 private:
  std::mutex mu_;
  uint32_t ssrc_ = 0;
  uint16_t last_ = 0;
  uint64_t arrived_ = 0;
  SinkHolder sink_;
};

struct Connected {
  std::mutex m;
  std::condition_variable cv;
  bool up = false;
  void on(PeerConnectionState s) {
    std::lock_guard lock(m);
    if (s == PeerConnectionState::connected) up = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return up; });
  }
};

std::string local_sdp(PeerConnection& pc, base::Result<SessionDescription> d) {
  EXPECT_TRUE(d.ok());
  auto gathered = pc.gathering_complete_promise();
  EXPECT_TRUE(pc.set_local_description(*d).ok());
  EXPECT_TRUE(gathered.wait_for(10s));
  return pc.local_description()->sdp();
}

TEST(NackFlood, ResendsStayBoundedByWhatWasSent) {
  auto rt = Runtime::create(2).value();
  Settings settings;
  settings.addresses = platform::net::loopback_addresses();
  settings.connect_timeout = 30s;

  // The publisher's interceptors, with a hold on its NACK responder.
  std::shared_ptr<NackResponder> responder;
  InterceptorRegistry ours;
  ours.add([&responder] { return responder = std::make_shared<NackResponder>(); });
  ours.add(nack_generator_factory());
  ours.add(receiver_report_factory());
  ours.add(sender_report_factory());
  ours.add(transport_feedback_factory());
  auto flood = std::make_shared<Flood>();
  InterceptorRegistry theirs;
  theirs.add([flood] { return flood; });
  Api our_api(interop::publisher_engine(), ours, settings);
  Api their_api(interop::publisher_engine(), theirs, settings);
  auto pc = rt->block_on([&] { return our_api.new_peer_connection(Configuration{}); }).value();
  auto far = their_api.new_peer_connection(Configuration{}, rt).value();
  Connected up;
  pc->on_connection_state_change([&](PeerConnectionState s) { up.on(s); });

  auto track = interop::video_track();
  auto vt = pc->add_transceiver_from_track(track, {Direction::sendonly, {}});
  ASSERT_TRUE(vt.ok());
  const std::string offer = local_sdp(*pc, pc->create_offer());
  ASSERT_TRUE(far->set_remote_description(*SessionDescription::offer(offer)).ok());
  const std::string answer = local_sdp(*far, far->create_answer());
  ASSERT_TRUE(pc->set_remote_description(*SessionDescription::answer(answer)).ok());
  ASSERT_TRUE(up.wait(60s));

  // Keyframe requests are read as the publisher's RTCP task reads them.
  auto sender = (*vt)->sender();
  std::atomic<bool> reading{true};
  std::atomic<uint64_t> plis{0};
  std::thread reader([&] {
    while (reading)
      if (auto batch = sender->read_rtcp_for(50ms); batch.ok())
        for (const auto& p : *batch) plis += std::holds_alternative<PictureLossIndication>(p);
  });

  // 1,000 packets of about 1,000 bytes over two seconds.
  constexpr int kPackets = 1000;
  size_t sent_bytes = 0;
  for (int i = 0; i < kPackets; ++i) {
    RtpPacket p;
    p.header.payload_type = 102;
    p.header.sequence = uint16_t(i);
    p.header.timestamp = uint32_t(i / 10 * 3000);
    p.payload.assign(1000, uint8_t(i));
    sent_bytes += p.payload.size() + 12;
    ASSERT_TRUE(track->write_rtp(p).ok());
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(500ms);  // the flood goes on after the last packet
  reading = false;
  reader.join();

  ASSERT_TRUE(responder);
  const uint64_t resent = responder->resent();
  RecordProperty("nacks_sent", std::to_string(flood->sent_.load()));
  RecordProperty("packets_resent", std::to_string(resent));
  RecordProperty("keyframe_requests_read", std::to_string(plis.load()));
  EXPECT_GT(flood->sent_.load(), 100u) << "the far end flooded";
  EXPECT_GT(flood->arrived(), 0u);
  EXPECT_GT(resent, 0u) << "NACKs are still answered";
  // Each NACK names 5,049 packets; without bounds every one went out again.
  EXPECT_LE(resent, uint64_t(kPackets)) << "no more resent than sent";
  EXPECT_LE(resent * 1012, sent_bytes) << "nor more bytes";
  EXPECT_GT(plis.load(), 0u) << "keyframe requests reach the sender";

  (void)pc->close();
  (void)far->close();
  rt->shutdown();
}

}  // namespace
