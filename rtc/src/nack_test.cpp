// What a far end can make the NACK responder send again, as a rate: one NACK
// naming the whole history, a flood of them with zero round trips, and honest
// loss, which is still answered in full. Streams are paced on a manual clock.

#include "rtc/nack.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "rtc/reports.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSsrc = 42;

struct Sink final : InterceptorSink {
  void send_rtcp(std::span<const uint8_t> c) override { rtcp.emplace_back(c.begin(), c.end()); }
  void resend_rtp(std::span<const uint8_t> p) override { resent.emplace_back(p.begin(), p.end()); }
  std::vector<std::vector<uint8_t>> rtcp, resent;
};

StreamInfo video() {
  StreamInfo s;
  s.ssrc = kSsrc;
  s.payload_type = 102;
  s.clock_rate = 90000;
  s.feedback = {{"nack", ""}, {"nack", "pli"}};
  return s;
}

std::vector<uint8_t> packet(uint16_t seq, size_t payload) {
  RtpPacket p;
  p.header.payload_type = 102;
  p.header.ssrc = kSsrc;
  p.header.sequence = seq;
  p.payload.assign(payload, uint8_t(seq));
  return *p.serialize();
}

// A generic NACK naming the 1,024 packets up to `last`, as it arrives on the wire.
std::vector<RtcpPacket> whole_ring(uint16_t last) {
  std::vector<uint16_t> seqs;
  for (int i = 0; i < 1024; ++i) seqs.push_back(uint16_t(last - 1023 + i));
  std::vector<RtcpPacket> one = {GenericNack{9, kSsrc, GenericNack::pairs_for(seqs)}};
  auto wire = serialize_rtcp_compound(one);
  EXPECT_TRUE(wire.ok());
  EXPECT_LE(wire->size(), 268u);
  return *parse_rtcp_compound(*wire);
}

// The publisher's side: a responder on a manual clock, and what it resent when.
struct Publisher {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  Sink sink;
  NackResponder responder{NackResponder::kDefaultBufferSize, clock};
  std::vector<std::pair<base::Instant, size_t>> sent_log, resent_log;
  size_t sent_bytes = 0;

  Publisher() {
    responder.bind(&sink);
    responder.bind_local_stream(video());
  }
  void send(const std::vector<uint8_t>& wire) {
    responder.on_outgoing_rtp(*peek_rtp_header(wire), wire);
    sent_log.emplace_back(clock->now(), wire.size());
    sent_bytes += wire.size();
  }
  // The packets resent since the last call.
  std::vector<std::vector<uint8_t>> take_resent() {
    for (const auto& p : sink.resent) resent_log.emplace_back(clock->now(), p.size());
    return std::exchange(sink.resent, {});
  }
  size_t resent_bytes() const {
    size_t n = 0;
    for (const auto& [at, b] : resent_log) n += b;
    return n;
  }
  // Over every one-second window ending at a resend: resent bytes <= half the sent ones.
  void expect_half_in_every_second() const {
    for (const auto& [end, unused] : resent_log) {
      size_t sent = 0, resent = 0;
      for (const auto& [at, b] : sent_log)
        if (at <= end && end - at < 1s) sent += b;
      for (const auto& [at, b] : resent_log)
        if (at <= end && end - at < 1s) resent += b;
      ASSERT_LE(resent * 2, sent) << "in the second up to " << end.time_since_epoch().count() << " ns";
    }
  }
};

// A receiver report on `clock` that gives a round trip of zero.
RtcpPacket zero_round_trip(const base::ManualClock& clock) {
  ReportBlock b;
  b.ssrc = kSsrc;
  b.last_sender_report = ntp_middle32(ntp_from_unix_ns(clock.unix_ms() * 1'000'000));
  b.delay_since_last_sender_report = 0;
  return ReceiverReport{7, {b}};
}

TEST(NackBounds, OneNackNamingTheWholeRingResendsAtMostItsShare) {
  // 1,024 packets of 1,112 bytes at 6 Mbit/s, then one 268-byte NACK for all of them.
  Publisher pub;
  for (int i = 0; i < 1024; ++i) {
    pub.send(packet(uint16_t(i), 1100));
    pub.clock->advance(1483us);
  }
  pub.responder.on_incoming_rtcp(whole_ring(1023));
  const auto resent = pub.take_resent();
  RecordProperty("packets_resent", std::to_string(resent.size()));
  RecordProperty("bytes_resent", std::to_string(pub.resent_bytes()));
  EXPECT_GT(resent.size(), 0u);
  EXPECT_LE(pub.resent_bytes(), NackResponder::kMaxResendPerCompound);
  // Only packets young enough to be of use: the newest ones, none older than the window.
  const auto oldest = RtpPacket::parse(resent.front())->header.sequence;
  const auto age = 1024 - oldest;
  EXPECT_LE(age * 1483us, pub.responder.max_resend_age() + 1483us) << "oldest resent: " << oldest;
  pub.expect_half_in_every_second();
}

TEST(NackBounds, TenSecondsOfWholeRingNacksWithZeroRoundTripsGetHalfTheStreamAtMost) {
  // 780 KB/s for ten seconds; every 10 ms a zero round trip and a NACK for the whole ring.
  Publisher pub;
  auto next = pub.clock->now();
  uint16_t seq = 0;
  for (const auto end = pub.clock->now() + 10s; pub.clock->now() < end; pub.clock->advance(1426us), ++seq) {
    pub.send(packet(seq, 1100));
    if (pub.clock->now() < next) continue;
    next += 10ms;
    std::vector<RtcpPacket> compound = {zero_round_trip(*pub.clock)};
    auto nack = whole_ring(seq);
    compound.insert(compound.end(), nack.begin(), nack.end());
    pub.responder.on_incoming_rtcp(compound);
    pub.take_resent();
  }
  const double ratio = double(pub.resent_bytes()) / double(pub.sent_bytes);
  RecordProperty("bytes_sent", std::to_string(pub.sent_bytes));
  RecordProperty("bytes_resent", std::to_string(pub.resent_bytes()));
  EXPECT_EQ(pub.responder.resend_gap(), NackResponder::kMinResendGap);
  EXPECT_LE(ratio, 0.5);
  pub.expect_half_in_every_second();
}

struct LossCase {
  const char* name;
  bool zero_round_trip;  // the far end's reports claim none
};

class HonestLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(HonestLoss, EveryLostPacketOfASixMegabitStreamIsResentOnce) {
  // Ten seconds of 1,200-byte packets at 6 Mbit/s; one packet in ten lost on the
  // way. The far end is the stack's own NACK generator (asking every 100 ms).
  Publisher pub;
  Sink far;
  NackGenerator generator(pub.clock, 100ms, NackGenerator::kDefaultMaxRequests, 7);
  generator.bind(&far);
  generator.bind_remote_stream(video());
  std::mt19937 rng(25);
  std::set<uint16_t> lost;
  std::map<uint16_t, int> resends;
  constexpr int kPackets = 6250;
  for (int i = 0; i < kPackets; ++i) {
    const auto wire = packet(uint16_t(i), 1188);
    pub.send(wire);
    if (rng() % 10 == 0) {
      lost.insert(uint16_t(i));
    } else {
      generator.on_incoming_rtp(*RtpPacket::parse(wire));
    }
    generator.tick();
    for (const auto& c : std::exchange(far.rtcp, {})) {
      auto compound = *parse_rtcp_compound(c);
      if (GetParam().zero_round_trip) compound.push_back(zero_round_trip(*pub.clock));
      pub.responder.on_incoming_rtcp(compound);
    }
    for (const auto& r : pub.take_resent()) {
      auto p = *RtpPacket::parse(r);
      ++resends[p.header.sequence];
      generator.on_incoming_rtp(p);
    }
    pub.clock->advance(1600us);
  }
  // The last 100 ms of losses were not asked for yet.
  size_t once = 0, never = 0, more = 0;
  for (uint16_t s : lost) {
    if (s >= kPackets - 70) continue;
    const int n = resends.count(s) ? resends[s] : 0;
    once += n == 1;
    never += n == 0;
    more += n > 1;
  }
  RecordProperty("lost", std::to_string(lost.size()));
  RecordProperty("resent_once", std::to_string(once));
  EXPECT_GT(lost.size(), 550u);
  EXPECT_EQ(never, 0u);
  EXPECT_EQ(more, 0u);
  EXPECT_GE(once, lost.size() - 10);
  for (const auto& [s, n] : resends) EXPECT_TRUE(lost.count(s)) << s << " was resent but not lost";
  pub.expect_half_in_every_second();
}

INSTANTIATE_TEST_SUITE_P(Nack, HonestLoss,
                         ::testing::Values(LossCase{"measured_round_trip_unknown", false},
                                           LossCase{"zero_round_trip", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rtc
