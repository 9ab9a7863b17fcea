// Transport-wide feedback between two of our own endpoints on 127.0.0.1: the
// offerer (as the publisher) numbers every packet of both its tracks with one
// counter, the answerer's generator reports them, and the offerer reads each
// packet's arrival back; a packet sent again goes out under a new number.

#include "platform/fake/net.h"
#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "rtc/interceptor.h"

namespace {

using namespace rtc;
using namespace std::chrono_literals;

MediaEngine engine(bool transport_cc) {
  MediaEngine m;
  EXPECT_TRUE(m.register_codec({{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}}, 102},
                               MediaKind::video)
                  .ok());
  EXPECT_TRUE(
      m.register_codec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}, MediaKind::audio).ok());
  if (transport_cc) {
    for (auto kind : {MediaKind::video, MediaKind::audio}) {
      m.register_feedback({"transport-cc", ""}, kind);
      EXPECT_TRUE(m.register_header_extension(kTransportWideCcUri, kind).ok());
    }
  }
  return m;
}

// Keeps the plain wire form of the tenth video packet that goes out, as the NACK
// responder's history does; the connection drops that packet (loss on the way).
constexpr int kLostPacket = 10;
struct KeepsLost : Interceptor {
  std::mutex m;
  std::vector<uint8_t> wire;
  uint16_t sequence = 0;
  int seen = 0;
  void bind(InterceptorSink*) override {}
  void on_outgoing_rtp(const RtpHeaderView& h, std::span<const uint8_t> bytes) override {
    std::lock_guard lock(m);
    if (h.payload_type == 102 && ++seen == kLostPacket) {
      wire.assign(bytes.begin(), bytes.end());
      sequence = h.sequence;
    }
  }
  void close() override {}
};

struct Pair {
  std::shared_ptr<Runtime> rt = Runtime::create(2).value();
  std::shared_ptr<PeerConnection> offerer, answerer;
  std::shared_ptr<StaticRtpTrack> video, audio;
  std::mutex m;
  std::condition_variable cv;
  std::vector<RtpPacket> arrived;
  std::vector<PacketFeedback> told;
  std::shared_ptr<KeepsLost> kept = std::make_shared<KeepsLost>();

  // `answer_cc`: whether the answering side knows the extension (else the answer leaves it out).
  explicit Pair(bool answer_cc) {
    Settings settings;
    settings.addresses = platform::net::loopback_addresses();
    settings.connect_timeout = 10s;
    InterceptorRegistry far;
    far.add(transport_feedback_factory());
    InterceptorRegistry near;
    near.add([k = kept] { return k; });
    Settings offer_settings = settings;
    offer_settings.drop_outgoing_rtp = [seen = std::make_shared<std::atomic<int>>(0)](const RtpHeaderView& h) {
      return h.payload_type == 102 && seen->fetch_add(1) + 1 == kLostPacket;
    };
    Api offer_api(engine(true), near, offer_settings);
    Api answer_api(engine(answer_cc), far, settings);
    offerer = rt->block_on([&] { return offer_api.new_peer_connection(Configuration{}); }).value();
    answerer = answer_api.new_peer_connection(Configuration{}, rt).value();
    video = std::make_shared<StaticRtpTrack>(
        CodecCapability{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}}, "v", "s");
    audio = std::make_shared<StaticRtpTrack>(CodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}},
                                             "a", "s");
    EXPECT_TRUE(offerer->add_transceiver_from_track(video, {Direction::sendonly, {}}).ok());
    EXPECT_TRUE(offerer->add_transceiver_from_track(audio, {Direction::sendonly, {}}).ok());
    answerer->on_rtp([this](const RtpPacket& p) {
      std::lock_guard lock(m);
      arrived.push_back(p);
      cv.notify_all();
    });
    offerer->on_transport_feedback([this](const std::vector<PacketFeedback>& results) {
      std::lock_guard lock(m);
      told.insert(told.end(), results.begin(), results.end());
      cv.notify_all();
    });
    auto offer = offerer->create_offer().value();
    auto gathered = offerer->gathering_complete_promise();
    EXPECT_TRUE(offerer->set_local_description(offer).ok());
    EXPECT_TRUE(gathered.wait_for(5s));
    EXPECT_TRUE(
        answerer->set_remote_description(SessionDescription::offer(offerer->local_description()->sdp()).value()).ok());
    auto answer = answerer->create_answer().value();
    auto answer_gathered = answerer->gathering_complete_promise();
    EXPECT_TRUE(answerer->set_local_description(answer).ok());
    EXPECT_TRUE(answer_gathered.wait_for(5s));
    EXPECT_TRUE(
        offerer->set_remote_description(SessionDescription::answer(answerer->local_description()->sdp()).value()).ok());
  }
  ~Pair() {
    (void)offerer->close();
    (void)answerer->close();
    rt->shutdown();
  }
  // Sends `n` packets on each track until the far end has them all (ICE and DTLS
  // come up meanwhile; what goes before is dropped unsent).
  void send_until_arrived(size_t n) {
    uint16_t seq = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      {
        std::unique_lock lock(m);
        if (arrived.size() >= 2 * n || std::chrono::steady_clock::now() > until) return;
      }
      for (auto& track : {video, audio}) {
        RtpPacket p;
        p.header.sequence = seq;
        p.header.timestamp = seq * 3000u;
        p.payload.assign(track == video ? 1100 : 160, 0x41);
        (void)track->write_rtp(p);
      }
      ++seq;
      std::this_thread::sleep_for(2ms);
    }
  }
};

TEST(TransportWideFeedback, EveryPacketOfBothTracksIsNumberedOnceAndItsArrivalReadBack) {
  Pair run(true);
  run.send_until_arrived(40);
  std::unique_lock lock(run.m);
  ASSERT_GE(run.arrived.size(), 80u) << "the far end did not receive the packets";
  // The answer's extension id: the same one on every packet, one counter for both tracks.
  std::optional<uint8_t> id;
  for (uint8_t candidate = 1; candidate <= 14 && !id; ++candidate)
    if (run.arrived.front().header.find_extension(candidate)) id = candidate;
  ASSERT_TRUE(id) << "the packets carry no transport-wide number";
  std::map<uint16_t, uint32_t> numbers;  // number -> SSRC
  for (const auto& p : run.arrived) {
    const auto* e = p.header.find_extension(*id);
    ASSERT_TRUE(e && e->data.size() == 2);
    const uint16_t n = static_cast<uint16_t>(e->data[0] << 8 | e->data[1]);
    EXPECT_TRUE(numbers.emplace(n, p.header.ssrc).second) << "number " << n << " given twice";
  }
  std::set<uint32_t> ssrcs;
  for (const auto& [n, ssrc] : numbers) ssrcs.insert(ssrc);
  EXPECT_EQ(ssrcs.size(), 2u);
  // The arrivals come back, in the order they were sent and never before it.
  ASSERT_TRUE(run.cv.wait_for(lock, 5s, [&] { return run.told.size() >= numbers.size() - 2; }))
      << run.told.size() << " of " << numbers.size() << " packets told";
  std::optional<PacketFeedback> previous;
  size_t lost = 0;
  for (const auto& f : run.told) {
    if (!f.arrival_us) {
      ++lost;
      EXPECT_EQ(f.rtp_sequence, run.kept->sequence) << "only the dropped packet is lost";
      continue;
    }
    if (numbers.count(f.transport_sequence)) {
      EXPECT_EQ(numbers[f.transport_sequence], f.ssrc);
    }
    if (previous && f.transport_sequence == static_cast<uint16_t>(previous->transport_sequence + 1)) {
      EXPECT_GE(f.sent, previous->sent);
      // Sent apart by at most the time between them here, plus a reader's hiccup.
      const auto send_gap = std::chrono::duration_cast<std::chrono::microseconds>(f.sent - previous->sent).count();
      EXPECT_LT(*f.arrival_us - *previous->arrival_us, send_gap + 200'000);
    }
    previous = f;
  }
  EXPECT_EQ(lost, 1u);

  // Sent again: the lost packet, as it first went out, under a new number.
  std::vector<uint8_t> wire;
  {
    std::lock_guard kept(run.kept->m);
    wire = run.kept->wire;
  }
  auto again = RtpPacket::parse(wire);
  ASSERT_TRUE(again.ok());
  const auto* old = again->header.find_extension(*id);
  ASSERT_TRUE(old);
  const uint16_t old_number = static_cast<uint16_t>(old->data[0] << 8 | old->data[1]);
  const size_t before = run.arrived.size();
  const size_t told_before = run.told.size();
  lock.unlock();
  run.offerer->resend_now(wire);
  lock.lock();
  ASSERT_TRUE(run.cv.wait_for(lock, 5s, [&] {
    for (size_t i = before; i < run.arrived.size(); ++i)
      if (run.arrived[i].header.sequence == again->header.sequence && run.arrived[i].header.ssrc == again->header.ssrc)
        return true;
    return false;
  })) << "the packet sent again did not arrive";
  std::optional<uint16_t> new_number;
  for (size_t i = before; i < run.arrived.size(); ++i) {
    const auto& p = run.arrived[i];
    if (p.header.sequence != again->header.sequence || p.header.ssrc != again->header.ssrc) continue;
    const auto* e = p.header.find_extension(*id);
    ASSERT_TRUE(e);
    new_number = static_cast<uint16_t>(e->data[0] << 8 | e->data[1]);
    EXPECT_NE(*new_number, old_number);
  }
  ASSERT_TRUE(new_number);
  // Its arrival is read back under the new number.
  ASSERT_TRUE(run.cv.wait_for(lock, 5s, [&] {
    for (size_t i = told_before; i < run.told.size(); ++i)
      if (run.told[i].transport_sequence == *new_number) return run.told[i].arrival_us.has_value();
    return false;
  }));
}

TEST(TransportWideFeedback, AnAnswerWithoutTheExtensionLeavesThePacketsAsTheyWere) {
  Pair run(false);
  run.send_until_arrived(10);
  std::unique_lock lock(run.m);
  ASSERT_GE(run.arrived.size(), 20u);
  for (const auto& p : run.arrived) EXPECT_TRUE(p.header.extensions.empty());
  EXPECT_FALSE(run.cv.wait_for(lock, 300ms, [&] { return !run.told.empty(); }));
}

}  // namespace
