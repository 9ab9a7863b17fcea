// The pacer's limits judged exactly: the pacer runs on a clock of the test's own
// and its timed batches run when they fall due on that clock, so every packet's
// time on the wire is the pacer's own decision and nothing of the machine's.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "tamarin/publish/track_writer.h"
#include "tamarin/src/publish/pacer.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 2 Mbit/s paced at 2.5 times: 625,000 bytes a second, a 10 ms burst of 6,250.
constexpr double kRate = 625'000;
constexpr size_t kPacket = 1'200;
// Any 20 ms at the pacing rate, its burst, and the one packet the budget may
// overshoot by.
constexpr size_t kMostIn20ms = size_t(kRate * 0.020) + 6'250 + kPacket;

// A unit of `packets` packets of 1,200 bytes (12 of header), numbered from `seq`.
void fill(rtc::RtpBatch& b, uint16_t seq, size_t packets) {
  b.clear();
  for (size_t i = 0; i < packets; ++i) {
    uint8_t header[12] = {0x80, 102, uint8_t(seq >> 8), uint8_t(seq & 0xff)};
    std::vector<uint8_t> body(kPacket - 12, uint8_t(i));
    ASSERT_TRUE(b.append(header, {}, body).ok());
    ++seq;
  }
}

std::vector<uint8_t> packet_numbered(uint16_t seq) {
  rtc::RtpBatch b{rtc::kDefaultMtu};
  fill(b, seq, 1);
  return std::vector<uint8_t>(b.packet(0).begin(), b.packet(0).end());
}

struct Sent {
  Clock::time_point at;
  uint16_t seq;
  size_t bytes;
  bool again;  // sent again on request
};

// The busiest 20 ms of what was sent from `first` on, in bytes.
size_t busiest_20ms(const std::vector<Sent>& sent, size_t first = 0) {
  size_t most = 0;
  for (size_t i = first; i < sent.size(); ++i) {
    size_t bytes = 0;
    for (size_t j = i; j < sent.size() && sent[j].at - sent[i].at < 20ms; ++j) bytes += sent[j].bytes;
    most = std::max(most, bytes);
  }
  return most;
}

class PacerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    clock->advance(1h);  // well away from the clock's zero
    pacer = Pacer::create_unscheduled(counted_outlet(outlet(), counters, true), {}, clock);
    pacer->set_target_bps(2'000'000);
    pacer->set_resend_outlet([this](std::span<const uint8_t> p) {
      sent.push_back({clock->now(), uint16_t(p[2] << 8 | p[3]), p.size(), true});
    });
  }
  // The track's side. The write of the batch holding `stall_seq` blocks for
  // `stall` once its packets are handed over (a socket that would block).
  PacketOutlet outlet() {
    return [this](rtc::RtpBatch& batch) -> rtc::RtpBatchWrite {
      bool stalls = false;
      for (size_t i = 0; i < batch.size(); ++i) {
        auto p = batch.packet(i);
        const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
        sent.push_back({clock->now(), seq, p.size(), false});
        stalls = stalls || seq == stall_seq;
      }
      if (stalls) clock->advance(stall);
      return {batch.size(), {}};
    };
  }
  // Runs the pacer's timed batches as they fall due, up to `until`.
  void run_until(Clock::time_point until) {
    while (auto at = pacer->next_batch_at()) {
      if (*at > until) break;
      if (*at > clock->now()) clock->advance(*at - clock->now());
      pacer->run_batch();
    }
    if (until > clock->now()) clock->advance(until - clock->now());
  }
  std::vector<Sent> of(uint16_t from, uint16_t to) const {
    std::vector<Sent> r;
    for (const auto& s : sent)
      if (!s.again && s.seq >= from && s.seq < to) r.push_back(s);
    return r;
  }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  SharedPublishCounters counters = make_publish_counters();
  std::shared_ptr<Pacer> pacer;
  std::vector<Sent> sent;
  int stall_seq = -1;
  Clock::duration stall{};
  rtc::RtpBatch unit{rtc::kDefaultMtu};
};

// Packets asked for again on a congested link, with a picture due in 40 ms held
// behind them: they share the budget and never raise it. The picture makes its
// time, the packets that waited too long are dropped, and no 20 ms carries more
// than the pacing rate and its burst.
TEST_F(PacerLimits, ResendsBehindAUnitDueSoonStayWithinTheBudget) {
  const auto t0 = clock->now();
  for (uint16_t i = 0; i < 200; ++i) pacer->resend(packet_numbered(uint16_t(5000 + i)));
  fill(unit, 100, 3);
  const auto by = t0 + 40ms;
  ASSERT_TRUE(pacer->write(unit, by).status.ok()) << "held behind the resends, not yet late";
  run_until(t0 + 1s);

  const size_t busiest = busiest_20ms(sent);
  std::printf("busiest 20 ms: %zu bytes (at most %zu)\n", busiest, kMostIn20ms);
  EXPECT_LE(busiest, kMostIn20ms);
  auto picture = of(100, 103);
  ASSERT_EQ(picture.size(), 3u) << "the picture was dropped";
  for (const auto& p : picture) EXPECT_LE(p.at, by);
  const auto st = pacer->stats();
  EXPECT_EQ(st.late_units, 0u);
  EXPECT_EQ(st.resent + st.resends_dropped, 200u);
  EXPECT_GT(st.resent, 0u);
  for (const auto& s : sent)
    if (s.again) {
      EXPECT_LE(s.at - t0, PacerSettings{}.resend_hold) << "resent " << s.seq << " too late";
    }
  EXPECT_EQ(pacer->units_on_wire().units, 1u);
}

// A unit past its send-by time while still queued behind a keyframe (the wire
// blocked for 120 ms) is dropped where it stands. The rest of the keyframe goes
// on at the pacing rate: nothing is rushed out for the sake of a unit that no
// longer goes. Only the keyframe counts as a unit on the wire.
TEST_F(PacerLimits, ALateUnitIsDroppedWhereItStandsAndWhatIsAheadIsNotRushed) {
  const auto t0 = clock->now();
  fill(unit, 0, 50);
  ASSERT_TRUE(pacer->write(unit).status.ok());
  fill(unit, 50, 3);
  // 63,600 bytes by 110 ms fit the pacing rate as it is: no hurry.
  ASSERT_TRUE(pacer->write(unit, t0 + 110ms).status.ok());
  stall_seq = 10;
  stall = 120ms;
  run_until(t0 + 1s);

  EXPECT_TRUE(of(50, 53).empty()) << "a packet of the late unit went out";
  auto keyframe = of(0, 50);
  ASSERT_EQ(keyframe.size(), 50u);
  // From the first batch after the blocked write on.
  const auto blocked = keyframe[10].at;
  size_t after_stall = 0;
  while (after_stall < sent.size() && sent[after_stall].at <= blocked) ++after_stall;
  ASSERT_LT(after_stall, sent.size());
  EXPECT_GE(sent[after_stall].at - blocked, stall);
  const size_t busiest = busiest_20ms(sent, after_stall);
  std::printf("busiest 20 ms after the stall: %zu bytes (at most %zu)\n", busiest, kMostIn20ms);
  EXPECT_LE(busiest, kMostIn20ms);
  // What was left after the stall, less a burst and the packet either end that
  // a batch may take early, at the rate (rushed, it went within 5 ms).
  const size_t left = (sent.size() - after_stall) * kPacket;
  const auto least = std::chrono::duration<double>((double(left) - 6'250 - 2 * kPacket) / kRate);
  EXPECT_GE(sent.back().at - sent[after_stall].at, least);
  const auto st = pacer->stats();
  EXPECT_EQ(st.late_units, 1u);
  EXPECT_EQ(st.dropped, 3u);
  const auto on_wire = pacer->units_on_wire();
  EXPECT_EQ(on_wire.units, 1u);
  EXPECT_EQ(on_wire.last, keyframe.back().at);
  EXPECT_EQ(counters->video_packets.load(), 50u) << "counted as written, the late unit not";
  EXPECT_EQ(counters->video_bytes.load(), 50u * (kPacket - 12));
}

// A unit that cannot wait for the keyframe ahead of it at the pacing rate (60 ms
// where 92 ms are needed): the pacing hurries so that it is on the wire by its
// time, and both units count as sent.
TEST_F(PacerLimits, AUnitWithTimeToSpareBehindAKeyframeLeavesByItsTime) {
  const auto t0 = clock->now();
  fill(unit, 0, 50);
  ASSERT_TRUE(pacer->write(unit).status.ok());
  fill(unit, 50, 3);
  const auto by = t0 + 60ms;
  ASSERT_TRUE(pacer->write(unit, by).status.ok());
  run_until(t0 + 1s);
  auto mine = of(50, 53);
  ASSERT_EQ(mine.size(), 3u) << "the unit was dropped";
  for (const auto& p : mine) EXPECT_LE(p.at, by) << "packet " << p.seq << " went out late";
  EXPECT_EQ(pacer->stats().late_units, 0u);
  EXPECT_EQ(pacer->units_on_wire().units, 2u);
}

// A unit already late when handed in: nothing of it goes, and the write says so.
TEST_F(PacerLimits, AUnitLateWhenHandedInFailsItsWrite) {
  fill(unit, 0, 2);
  auto r = pacer->write(unit, clock->now() - 1ms);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.written, 0u);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(pacer->stats().dropped, 2u);
  EXPECT_EQ(pacer->units_on_wire().units, 0u);
}

// A packet asked for again while a keyframe has used the budget up waits for the
// next batch, then goes ahead of what is still held; with nothing held and the
// budget full again it leaves inside the call.
TEST_F(PacerLimits, AResendWaitsForTheBudgetAndGoesAheadOfHeldPackets) {
  const auto t0 = clock->now();
  fill(unit, 0, 50);
  ASSERT_TRUE(pacer->write(unit).status.ok());
  const size_t at_once = sent.size();
  EXPECT_EQ(at_once, 6u) << "the 6,250-byte burst lets six packets go";
  pacer->resend(packet_numbered(9000));
  EXPECT_EQ(sent.size(), at_once) << "it left at once";
  run_until(t0 + 1s);
  ASSERT_EQ(sent.size(), 51u);
  EXPECT_EQ(sent[at_once].seq, 9000) << "it went first in the next batch";
  EXPECT_TRUE(sent[at_once].again);
  for (size_t i = at_once + 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].seq, i - 1);
  EXPECT_LE(busiest_20ms(sent), kMostIn20ms);

  pacer->resend(packet_numbered(9001));
  ASSERT_EQ(sent.size(), 52u);
  EXPECT_EQ(sent.back().seq, 9001);
  EXPECT_EQ(pacer->stats().resent, 2u);
}

}  // namespace
}  // namespace tamarin
