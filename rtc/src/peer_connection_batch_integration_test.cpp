// Batched writes through two of our own endpoints on 127.0.0.1 (ICE, DTLS and SRTP
// for real): a unit's packets go out protected in place from one reusable batch, in
// order; the NACK history answers with the plain packet as it was sent, even after
// the batch's room has been protected over and filled with the next unit.

#include "platform/fake/net.h"
#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "rtc/nack.h"
#include "rtc/packetizer.h"

namespace {

using namespace rtc;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const CodecCapability kH264{
    "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};

MediaEngine engine() {
  MediaEngine m;
  EXPECT_TRUE(m.register_codec({kH264, 102}, MediaKind::video).ok());
  m.register_feedback({"nack", ""}, MediaKind::video);
  return m;
}

// The far end: keeps what arrives, in order, and can ask for packets again.
class Viewer final : public Interceptor {
 public:
  void bind(InterceptorSink* sink) override {
    std::lock_guard lock(mutex_);
    sink_ = sink;
  }
  void on_incoming_rtp(const RtpPacket& p) override {
    std::lock_guard lock(mutex_);
    got_.push_back(p);
    cv_.notify_all();
  }
  void close() override {
    std::lock_guard lock(mutex_);
    sink_ = nullptr;
  }
  void ask_again(uint32_t ssrc, std::vector<uint16_t> sequences) {
    std::lock_guard lock(mutex_);
    auto wire =
        serialize_rtcp_compound(std::vector<RtcpPacket>{GenericNack{1, ssrc, GenericNack::pairs_for(sequences)}});
    ASSERT_TRUE(wire.ok());
    ASSERT_NE(sink_, nullptr);
    sink_->send_rtcp(*wire);
  }
  // The packets received once `n` have arrived (at most `limit` later).
  std::vector<RtpPacket> wait_for(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  InterceptorSink* sink_ = nullptr;
  std::vector<RtpPacket> got_;
};

struct Link {
  std::shared_ptr<Runtime> rt = Runtime::create(2).value();
  std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>();
  std::shared_ptr<PeerConnection> sender_pc, far;
  std::shared_ptr<StaticRtpTrack> track = std::make_shared<StaticRtpTrack>(kH264, "video", "stream");
  std::shared_ptr<RtpSender> sender;

  explicit Link(std::function<bool(const RtpHeaderView&)> drop = {}) {
    Settings settings;
    settings.addresses = platform::net::loopback_addresses();
    settings.connect_timeout = 20s;
    Settings far_settings = settings;
    settings.drop_outgoing_rtp = std::move(drop);
    InterceptorRegistry ours, theirs;
    ours.add(nack_responder_factory());
    theirs.add([v = viewer] { return v; });
    sender_pc = Api(engine(), ours, settings).new_peer_connection(Configuration{}, rt).value();
    far = Api(engine(), theirs, far_settings).new_peer_connection(Configuration{}, rt).value();
    auto t = sender_pc->add_transceiver_from_track(track, {Direction::sendonly, {}});
    EXPECT_TRUE(t.ok());
    sender = (*t)->sender();

    auto offer = sender_pc->create_offer();
    auto gathered = sender_pc->gathering_complete_promise();
    EXPECT_TRUE(sender_pc->set_local_description(*offer).ok());
    EXPECT_TRUE(gathered.wait_for(10s));
    EXPECT_TRUE(far->set_remote_description(*SessionDescription::offer(sender_pc->local_description()->sdp())).ok());
    auto answer = far->create_answer();
    auto far_gathered = far->gathering_complete_promise();
    EXPECT_TRUE(far->set_local_description(*answer).ok());
    EXPECT_TRUE(far_gathered.wait_for(10s));
    EXPECT_TRUE(sender_pc->set_remote_description(*SessionDescription::answer(far->local_description()->sdp())).ok());
    for (int i = 0; i < 800 && sender_pc->connection_state() != PeerConnectionState::connected; ++i)
      std::this_thread::sleep_for(25ms);
  }
  ~Link() {
    (void)sender_pc->close();
    (void)far->close();
    rt->shutdown();
  }
  bool connected() const { return sender_pc->connection_state() == PeerConnectionState::connected; }
  uint32_t ssrc() const { return sender->get_parameters().encodings.at(0).ssrc; }
  uint64_t packets_sent() const {
    for (const auto& o : sender_pc->get_stats().outbound_rtp)
      if (o.kind == "video") return o.packets_sent;
    return 0;
  }
};

// One slice NAL unit of `size` bytes whose body is `fill`, `fill` + 1, ...
Bytes unit(size_t size, uint8_t fill) {
  Bytes b = {0, 0, 0, 1, 0x41};
  for (size_t i = 1; i < size; ++i) b.push_back(static_cast<uint8_t>(1 + (fill + i) % 250));
  return b;
}

// The plain packets a batch holds, as the far end should see them.
std::vector<Bytes> plain_copy(const RtpBatch& batch) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < batch.size(); ++i) out.emplace_back(batch.packet(i).begin(), batch.packet(i).end());
  return out;
}

TEST(BatchedWrites, GoOutInOrderAndResendsAreThePlainPacketsAsSent) {
  // Two packets of the first unit are lost on the way (a receiver takes a packet
  // once: a resend of one that arrived would be refused as a replay).
  const std::set<uint16_t> lost = {65531, 65533};
  Link link([&](const RtpHeaderView& h) { return lost.count(h.sequence) != 0; });
  ASSERT_TRUE(link.connected());
  const uint32_t ssrc = link.ssrc();
  Packetizer packetizer(kDefaultMtu, 102, ssrc, std::make_unique<H264Payloader>(), 90000, 65530, 0);
  RtpBatch batch(kDefaultMtu);

  // Two units through the same batch; the sequence numbers wrap in the first.
  std::vector<Bytes> sent;
  for (uint8_t fill : {10, 200}) {
    batch.clear();
    ASSERT_TRUE(packetizer.packetize_into(unit(12'000, fill), 3000, batch).ok());
    auto plain = plain_copy(batch);
    auto w = link.track->write_rtp(batch);
    ASSERT_TRUE(w.status.ok()) << w.status.error().message;
    EXPECT_EQ(w.written, plain.size());
    // What the batch holds now is what went on the wire: longer by the tag, not plain.
    EXPECT_GT(batch.packet(0).size(), plain[0].size());
    EXPECT_NE(Bytes(batch.packet(0).begin() + 12, batch.packet(0).begin() + 40),
              Bytes(plain[0].begin() + 12, plain[0].begin() + 40));
    sent.insert(sent.end(), plain.begin(), plain.end());
  }

  std::vector<RtpPacket> expected, resent;
  for (const auto& bytes : sent) {
    auto p = RtpPacket::parse(bytes);
    ASSERT_TRUE(p.ok());
    (lost.count(p->header.sequence) ? resent : expected).push_back(*p);
  }
  ASSERT_EQ(resent.size(), 2u);
  auto got = link.viewer->wait_for(expected.size(), 10s);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].header.sequence, expected[i].header.sequence) << "in order, packet " << i;
    EXPECT_EQ(got[i].payload, expected[i].payload) << "packet " << i;
  }
  EXPECT_EQ(link.packets_sent(), expected.size());

  // Asked for again, the lost packets of the first unit come back as they were
  // first written, though the batch has since been protected and refilled.
  link.viewer->ask_again(ssrc, {65531, 65533});
  got = link.viewer->wait_for(expected.size() + 2, 10s);
  ASSERT_EQ(got.size(), expected.size() + 2);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(got[expected.size() + k].header.sequence, resent[k].header.sequence);
    EXPECT_EQ(got[expected.size() + k].payload, resent[k].payload);
  }
}

TEST(BatchedWrites, APacketDroppedOnPurposeLeavesTheRestOfTheBatchGoing) {
  std::atomic<int> seen{0};
  Link link([&](const RtpHeaderView&) { return ++seen == 4; });
  ASSERT_TRUE(link.connected());
  Packetizer packetizer(kDefaultMtu, 102, link.ssrc(), std::make_unique<H264Payloader>(), 90000, 1, 0);
  RtpBatch batch(kDefaultMtu);
  ASSERT_TRUE(packetizer.packetize_into(unit(8'000, 3), 0, batch).ok());
  const size_t n = batch.size();
  auto w = link.track->write_rtp(batch);
  ASSERT_TRUE(w.status.ok());
  EXPECT_EQ(w.written, n) << "a packet the settings drop counts as written, as a single write does";
  auto got = link.viewer->wait_for(n - 1, 10s);
  ASSERT_EQ(got.size(), n - 1);
  std::vector<uint16_t> sequences;
  for (const auto& p : got) sequences.push_back(p.header.sequence);
  std::vector<uint16_t> want;
  for (uint16_t s = 1; s <= n; ++s)
    if (s != 4) want.push_back(s);
  EXPECT_EQ(sequences, want);
  EXPECT_EQ(link.packets_sent(), n - 1);
}

TEST(BatchedWrites, BeforeTheTransportIsUpEveryPacketIsDroppedAndTheWriteSucceeds) {
  auto track = std::make_shared<StaticRtpTrack>(kH264, "video", "stream");
  Packetizer packetizer(kDefaultMtu, 102, 1, std::make_unique<H264Payloader>(), 90000, 1, 0);
  RtpBatch batch(kDefaultMtu);
  ASSERT_TRUE(packetizer.packetize_into(unit(3'000, 3), 0, batch).ok());
  auto w = track->write_rtp(batch);  // bound to no sender
  EXPECT_TRUE(w.status.ok());
  EXPECT_EQ(w.written, batch.size());
}

}  // namespace
