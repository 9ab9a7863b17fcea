// Whether the far end is still there, over real ICE, DTLS and SRTP on 127.0.0.1:
// two of our own endpoints talk through the test's relay, which can drop what a
// test picks. The offerer sends video packets; the answerer, like an SFU, reports
// on each one (an RTCP receiver report), so the offerer hears from it all the
// time while the link works.
//   - Connectivity checks lost (every STUN datagram, both ways, for longer than
//     10 s) while media flows: the connection stays up.
//   - A far end that falls silent: dropped, then failed once consent has
//     expired, and from then on nothing more is sent.
//   - A far end silent for less than that: dropped, then connected again.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/fake/net.h"
#include "rtc/demux.h"
#include "rtc/peer_connection.h"
#include "testsupport/support.h"
#include "testsupport/udp_relay.h"

namespace {

using namespace rtc;
using namespace std::chrono_literals;
using testsupport::UdpRelay;
using Side = UdpRelay::Side;

const CodecCapability kH264{
    "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};

MediaEngine engine() {
  MediaEngine m;
  EXPECT_TRUE(m.register_codec({kH264, 102}, MediaKind::video).ok());
  return m;
}

PacketClass classify(const uint8_t* p, size_t n) { return classify_datagram(std::span<const uint8_t>(p, n)); }
bool is_stun(const uint8_t* p, size_t n) { return classify(p, n) == PacketClass::stun; }
bool is_rtp_or_rtcp(const uint8_t* p, size_t n) {
  const auto c = classify(p, n);
  return c == PacketClass::rtp || c == PacketClass::rtcp;
}

// Answers every incoming RTP packet with a receiver report, as an SFU reports on
// what it receives (more often, so the tests' short limits hold).
class ReportEachPacket : public Interceptor {
 public:
  void bind(InterceptorSink* sink) override {
    std::lock_guard lock(m_);
    sink_ = sink;
  }
  void on_incoming_rtp(const RtpPacket&) override {
    std::lock_guard lock(m_);
    if (!sink_) return;
    auto bytes = serialize_rtcp(RtcpPacket(ReceiverReport{0x5f5f5f5f, {}}));
    if (bytes) sink_->send_rtcp(*bytes);
  }
  void close() override {
    std::lock_guard lock(m_);
    sink_ = nullptr;
  }

 private:
  std::mutex m_;
  InterceptorSink* sink_ = nullptr;
};

struct States {
  std::mutex m;
  std::condition_variable cv;
  std::vector<PeerConnectionState> seen;
  void push(PeerConnectionState s) {
    std::lock_guard lock(m);
    seen.push_back(s);
    cv.notify_all();
  }
  // Waits until the `n`th report from now on (counted from `from`) is `s`.
  bool wait_for(PeerConnectionState s, std::chrono::milliseconds limit, size_t from = 0) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] {
      return std::find(seen.begin() + long(std::min(from, seen.size())), seen.end(), s) != seen.end();
    });
  }
  size_t count() {
    std::lock_guard lock(m);
    return seen.size();
  }
  bool ever(PeerConnectionState s) {
    std::lock_guard lock(m);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }
};

// The offerer (side a of the relay) sends video every 10 ms from a thread of its
// own until the test ends; the answerer (side b) reports on each packet.
class RelayedPair {
 public:
  explicit RelayedPair(Settings offerer_settings) : relay_({}) {
    EXPECT_TRUE(relay_.ok()) << relay_.error();
    relay_.watch([this](Side to, const uint8_t* p, size_t n) {
      if (to == Side::b && is_rtp_or_rtcp(p, n)) media_to_answerer_++;
    });
    offerer_settings.addresses = platform::net::loopback_addresses();
    offerer_settings.connect_timeout = 60s;
    Settings answerer_settings;
    answerer_settings.addresses = platform::net::loopback_addresses();
    answerer_settings.connect_timeout = 60s;
    InterceptorRegistry none;
    InterceptorRegistry reports;
    reports.add([] { return std::make_shared<ReportEachPacket>(); });
    offerer = Api(engine(), none, offerer_settings).new_peer_connection(Configuration{}, rt_).value();
    answerer = Api(engine(), reports, answerer_settings).new_peer_connection(Configuration{}, rt_).value();
    offerer->on_connection_state_change([this](PeerConnectionState s) { offerer_states.push(s); });
    answerer->on_connection_state_change([this](PeerConnectionState s) { answerer_states.push(s); });
  }

  ~RelayedPair() {
    sending_ = false;
    if (sender_.joinable()) sender_.join();
    (void)offerer->close();
    (void)answerer->close();
    rt_->shutdown();
  }

  // Offer, answer through the relay's stand-ins, and media flowing.
  void connect() {
    track_ = std::make_shared<StaticRtpTrack>(kH264, "game-video", "tamarin");
    ASSERT_TRUE(offerer->add_transceiver_from_track(track_, {Direction::sendonly, {}}).ok());
    auto offer = offerer->create_offer();
    ASSERT_TRUE(offer.ok());
    auto offer_gathered = offerer->gathering_complete_promise();
    ASSERT_TRUE(offerer->set_local_description(*offer).ok());
    ASSERT_TRUE(offer_gathered.wait_for(10s));
    std::optional<testsupport::CandidateAddress> offerer_at, answerer_at;
    auto offer_sdp =
        testsupport::stand_in_candidates(offerer->local_description()->sdp(), relay_.port(Side::a), &offerer_at);
    ASSERT_TRUE(offerer_at);
    relay_.set_peer(Side::a, offerer_at->ip, offerer_at->port);

    ASSERT_TRUE(answerer->set_remote_description(*SessionDescription::offer(offer_sdp)).ok());
    auto answer = answerer->create_answer();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    auto answer_gathered = answerer->gathering_complete_promise();
    ASSERT_TRUE(answerer->set_local_description(*answer).ok());
    ASSERT_TRUE(answer_gathered.wait_for(10s));
    auto answer_sdp =
        testsupport::stand_in_candidates(answerer->local_description()->sdp(), relay_.port(Side::b), &answerer_at);
    ASSERT_TRUE(answerer_at);
    relay_.set_peer(Side::b, answerer_at->ip, answerer_at->port);
    ASSERT_TRUE(offerer->set_remote_description(*SessionDescription::answer(answer_sdp)).ok());

    ASSERT_TRUE(offerer_states.wait_for(PeerConnectionState::connected, 60s));
    ASSERT_TRUE(answerer_states.wait_for(PeerConnectionState::connected, 60s));
    sender_ = std::thread([this] {
      RtpPacket p;
      p.header.payload_type = 102;
      p.payload = {0x65, 1, 2, 3};
      for (uint16_t seq = 1; sending_; ++seq) {
        p.header.sequence = seq;
        p.header.timestamp = seq * 900u;
        if (track_->write_rtp(p).ok()) written_ok_++;
        std::this_thread::sleep_for(10ms);
      }
    });
  }

  UdpRelay& relay() { return relay_; }
  // While on, nothing the answerer sends reaches the offerer.
  void silence_answerer(bool on) {
    answerer_silenced_ = on;
    relay_.drop_when([this](Side to, const uint8_t*, size_t) { return answerer_silenced_ && to == Side::a; });
  }
  uint64_t media_to_answerer() const { return media_to_answerer_.load(); }
  uint64_t written_ok() const { return written_ok_.load(); }

  std::shared_ptr<PeerConnection> offerer, answerer;
  States offerer_states, answerer_states;

 private:
  std::shared_ptr<Runtime> rt_ = Runtime::create(2).value();
  UdpRelay relay_;
  std::shared_ptr<StaticRtpTrack> track_;
  std::atomic<bool> sending_{true};
  std::atomic<bool> answerer_silenced_{false};
  std::atomic<uint64_t> media_to_answerer_{0}, written_ok_{0};
  std::thread sender_;
};

TEST(PeerConnectionFreshness, LostConnectivityChecksDoNotEndALinkThatCarriesMedia) {
  // The stack's own limits: dropped after 10 s of silence, gone after 30 s.
  RelayedPair pair{Settings{}};
  ASSERT_NO_FATAL_FAILURE(pair.connect());
  pair.relay().drop_when([&](Side, const uint8_t* p, size_t n) { return is_stun(p, n); });
  // Every check and keepalive, both ways, lost for longer than an agent that
  // wants its checks answered within 10 s would wait.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(pair.offerer->connection_state(), PeerConnectionState::connected);
  EXPECT_EQ(pair.answerer->connection_state(), PeerConnectionState::connected);
  EXPECT_FALSE(pair.offerer_states.ever(PeerConnectionState::disconnected));
  EXPECT_FALSE(pair.offerer_states.ever(PeerConnectionState::failed));
  EXPECT_FALSE(pair.answerer_states.ever(PeerConnectionState::failed));
  const uint64_t before = pair.media_to_answerer();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(pair.media_to_answerer(), before) << "media still flows";
}

TEST(PeerConnectionFreshness, ASilentFarEndIsDroppedThenGoneAndNothingMoreIsSent) {
  Settings s;
  s.link_quiet_after = 1s;
  s.consent_timeout = 3s;
  RelayedPair pair(s);
  ASSERT_NO_FATAL_FAILURE(pair.connect());
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(pair.offerer->connection_state(), PeerConnectionState::connected) << "heard while the link works";

  pair.silence_answerer(true);
  const auto cut_at = std::chrono::steady_clock::now();
  const size_t from = pair.offerer_states.count();
  ASSERT_TRUE(pair.offerer_states.wait_for(PeerConnectionState::disconnected, 30s, from));
  EXPECT_GE(std::chrono::steady_clock::now() - cut_at, 1s);
  ASSERT_TRUE(pair.offerer_states.wait_for(PeerConnectionState::failed, 30s, from));
  EXPECT_GE(std::chrono::steady_clock::now() - cut_at, 3s);
  EXPECT_EQ(pair.offerer->connection_state(), PeerConnectionState::failed);

  // Consent has expired: writes fail and no media or RTCP goes out any more, even
  // once the far end is heard again.
  pair.silence_answerer(false);
  std::this_thread::sleep_for(200ms);
  const uint64_t sent = pair.media_to_answerer();
  const uint64_t written = pair.written_ok();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pair.media_to_answerer(), sent);
  EXPECT_EQ(pair.written_ok(), written);
  EXPECT_EQ(pair.offerer->connection_state(), PeerConnectionState::failed);
}

TEST(PeerConnectionFreshness, AFarEndHeardAgainBeforeConsentExpiresIsConnectedAgain) {
  Settings s;
  s.link_quiet_after = 1s;
  s.consent_timeout = 20s;
  RelayedPair pair(s);
  ASSERT_NO_FATAL_FAILURE(pair.connect());
  pair.silence_answerer(true);
  const size_t from = pair.offerer_states.count();
  ASSERT_TRUE(pair.offerer_states.wait_for(PeerConnectionState::disconnected, 30s, from));
  // The statistics tell how long the far end has been silent.
  auto silence = [&] { return pair.offerer->get_stats().far_end_silence_ms.value_or(-1); };
  EXPECT_GE(silence(), 1000);
  const size_t dropped_at = pair.offerer_states.count();
  pair.silence_answerer(false);
  ASSERT_TRUE(pair.offerer_states.wait_for(PeerConnectionState::connected, 15s, dropped_at));
  EXPECT_FALSE(pair.offerer_states.ever(PeerConnectionState::failed));
  EXPECT_TRUE(testsupport::eventually([&] { return silence() >= 0 && silence() < 1000; }, 5s)) << silence();
  const uint64_t before = pair.media_to_answerer();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(pair.media_to_answerer(), before) << "media still flows";
}

}  // namespace
