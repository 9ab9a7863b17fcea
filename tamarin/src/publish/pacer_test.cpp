#include "tamarin/src/publish/pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/runtime.h"
#include "testsupport/support.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A unit of `packets` packets of 1,200 bytes (12 of header), numbered from `seq`.
void fill(rtc::RtpBatch& b, uint16_t seq, size_t packets) {
  b.clear();
  for (size_t i = 0; i < packets; ++i) {
    uint8_t header[12] = {0x80, 102, uint8_t(seq >> 8), uint8_t(seq & 0xff)};
    std::vector<uint8_t> body(1188, uint8_t(i));
    ASSERT_TRUE(b.append(header, {}, body).ok());
    ++seq;
  }
}

// The track's side: when each packet left, on which thread, and its number.
struct Wire {
  struct Sent {
    Clock::time_point at;
    uint16_t seq;
    size_t bytes;
    size_t payload;
    std::thread::id thread;
  };
  std::mutex m;
  std::vector<Sent> sent;
  int fail_seq = -1;  // the packet whose write fails
  PacketOutlet fn() {
    return [this](rtc::RtpBatch& batch) -> rtc::RtpBatchWrite {
      for (size_t i = 0; i < batch.size(); ++i) {
        auto p = batch.packet(i);
        uint16_t seq = uint16_t(p[2] << 8 | p[3]);
        std::lock_guard lock(m);
        sent.push_back({Clock::now(), seq, p.size(), batch.payload_size(i), std::this_thread::get_id()});
        if (seq == fail_seq) return {i, base::Error("the track is closed")};
      }
      return {batch.size(), {}};
    };
  }
  std::vector<Sent> copy() {
    std::lock_guard lock(m);
    return sent;
  }
  size_t count() { return copy().size(); }
};

// The most bytes any 20 ms of a stream paced at 625,000 bytes/s may carry: the
// burst, 20 ms at the rate, and a packet's overshoot either side. The wire stamps
// a packet after the pacer let it go; a thread held up between the two (a busy
// machine, a sanitizer's slower writes) moves one batch's stamps into the next
// batch's 20 ms, so that much more time at the rate is allowed for.
size_t most_in_20ms() {
  const double held_up = testsupport::sanitized() ? 0.010 : 0.005;
  return size_t(625'000 * (0.020 + held_up) + 6'250 + 2 * 1'200);
}

// Each 20 ms of what was sent, from each packet on, against `most_in_20ms`.
void expect_spread(const std::vector<Wire::Sent>& sent) {
  for (size_t i = 0; i < sent.size(); ++i) {
    size_t bytes = 0;
    for (size_t j = i; j < sent.size() && sent[j].at - sent[i].at < 20ms; ++j) bytes += sent[j].bytes;
    EXPECT_LE(bytes, most_in_20ms()) << "from packet " << i;
  }
}

class PacerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = rtc::Runtime::create(2, "pacer-rt");
    ASSERT_TRUE(r.ok());
    rt = *r;
  }
  void TearDown() override {
    pacer.reset();
    rt->shutdown();
  }
  std::shared_ptr<Pacer> make(PacerSettings s = {}) {
    pacer = Pacer::create(rt->io(), wire.fn(), s);
    return pacer;
  }
  std::shared_ptr<rtc::Runtime> rt;
  Wire wire;
  std::shared_ptr<Pacer> pacer;
  rtc::RtpBatch unit{rtc::kDefaultMtu};
};

// A keyframe of 60 kB at a 2 Mbit/s stream: the write returns at once with the
// first few packets sent, the rest leave from the runtime at about 5 Mbit/s, in
// order, and no 20 ms of it carries more than the pacing rate and its burst.
TEST_F(PacerTest, AKeyframeIsSpreadAtAMultipleOfTheBitrate) {
  make()->set_target_bps(2'000'000);
  EXPECT_EQ(pacer->pacing_bps(), 5'000'000u);
  fill(unit, 100, 50);
  const auto t0 = Clock::now();
  auto r = pacer->write(unit);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.written, 50u);
  ASSERT_TRUE(testsupport::eventually([&] { return wire.count() == 50; }, 5s));

  // The first few packets left inside the write, on its thread; the others from
  // the runtime, after the write had returned.
  auto sent = wire.copy();
  const auto me = std::this_thread::get_id();
  size_t at_once = 0;
  while (at_once < sent.size() && sent[at_once].thread == me) ++at_once;
  EXPECT_GE(at_once, 1u);
  EXPECT_LE(at_once, 6u) << "10 ms at 5 Mbit/s is about 5 packets";
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].seq, 100 + i);
    EXPECT_EQ(sent[i].payload, 1188u) << "the payload size goes with the packet";
    if (i >= at_once) {
      EXPECT_NE(sent[i].thread, me) << "the held packets leave from the runtime";
    }
  }
  // 60,000 bytes less a 6,250-byte burst at 625,000 bytes/s: at least 86 ms
  // from the write (less a packet's overshoot), whenever the first stamp was taken.
  EXPECT_GE(sent.back().at - t0, 82ms);
  expect_spread(sent);
  EXPECT_EQ(pacer->queued_packets(), 0u);
  EXPECT_EQ(pacer->stats().units_held, 1u);
}

// Pictures of a 2 Mbit/s stream at 60 frames a second (about 4 kB) leave whole
// inside their write, on the writer's thread; a unit handed in while a keyframe
// is still held goes after it.
TEST_F(PacerTest, SmallUnitsLeaveAtOnceAndNothingOvertakesAHeldUnit) {
  make()->set_target_bps(2'000'000);
  for (int n = 0; n < 30; ++n) {
    fill(unit, uint16_t(n * 4), 4);
    ASSERT_TRUE(pacer->write(unit).status.ok());
    EXPECT_EQ(wire.count(), size_t(4 * (n + 1))) << "unit " << n;
    std::this_thread::sleep_for(16ms);
  }
  EXPECT_EQ(pacer->stats().units_held, 0u);

  fill(unit, 1000, 40);
  ASSERT_TRUE(pacer->write(unit).status.ok());
  fill(unit, 1040, 3);
  ASSERT_TRUE(pacer->write(unit).status.ok());
  ASSERT_TRUE(testsupport::eventually([&] { return wire.count() == 120 + 43; }, 5s));
  auto sent = wire.copy();
  for (size_t i = 120; i < sent.size(); ++i) EXPECT_EQ(sent[i].seq, 1000 + (i - 120));
}

// Measured, not told: the pacing rate follows what the writer hands in over the
// last second (and the floor); told, it follows the target and changes with it.
TEST_F(PacerTest, TheRateFollowsTheTargetOrWhatIsHandedIn) {
  make();
  EXPECT_EQ(pacer->pacing_bps(), 2'500'000u) << "nothing handed in: the floor";
  // About 4 Mbit/s for a second: 50 units of 10 kB, 20 ms apart (or more on a
  // busy machine: the rate is checked against what was handed in).
  const auto t0 = Clock::now();
  for (int n = 0; n < 50; ++n) {
    fill(unit, uint16_t(n * 8), 8);
    ASSERT_TRUE(pacer->write(unit).status.ok());
    std::this_thread::sleep_for(20ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double handed = 50 * 8 * 1200 * 8 / seconds;
  const double measured = double(pacer->pacing_bps());
  ASSERT_GT(handed, 2 * 1'000'000) << "the machine is too slow for this check";
  EXPECT_GT(measured, 2.5 * handed * 0.8);
  EXPECT_LT(measured, 2.5 * handed * 1.3);
  pacer->set_target_bps(1'600'000);
  ASSERT_TRUE(testsupport::eventually([&] { return pacer->queued_packets() == 0; }, 5s));
  EXPECT_EQ(pacer->pacing_bps(), 4'000'000u);
  pacer->set_target_bps(0);
  EXPECT_GT(double(pacer->pacing_bps()), 2.5 * handed * 0.5) << "measured again";
}

// However low the rate, a packet is not held back for longer than max_queue:
// a burst far beyond the rate drains within about that.
TEST_F(PacerTest, NothingIsHeldBackForLongerThanTheQueueLimit) {
  PacerSettings s;
  s.floor_bps = 100'000;
  make(s)->set_target_bps(100'000);  // 250 kbit/s: 240 kB would take 8 s
  fill(unit, 0, 200);
  const auto t0 = Clock::now();
  ASSERT_TRUE(pacer->write(unit).status.ok());
  ASSERT_TRUE(testsupport::eventually([&] { return wire.count() == 200; }, 5s));
  EXPECT_LT(wire.copy().back().at - t0, 1s);
  EXPECT_LE(pacer->stats().longest_hold, 1s);
}

// A write that fails inside the write call is returned, with the rest of the
// unit dropped; one that fails later drops the rest of its unit only.
TEST_F(PacerTest, AFailureDropsTheRestOfItsUnitOnly) {
  make()->set_target_bps(2'000'000);
  wire.fail_seq = 1;
  fill(unit, 0, 20);
  auto r = pacer->write(unit);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.written, 1u) << "the second packet failed";
  EXPECT_EQ(r.status.error().message, "the track is closed");
  EXPECT_EQ(pacer->queued_packets(), 0u);
  EXPECT_EQ(wire.count(), 2u);

  std::this_thread::sleep_for(20ms);
  wire.fail_seq = 130;
  fill(unit, 100, 40);
  EXPECT_TRUE(pacer->write(unit).status.ok()) << "its first packets went out";
  fill(unit, 140, 3);
  EXPECT_TRUE(pacer->write(unit).status.ok());
  ASSERT_TRUE(testsupport::eventually([&] { return pacer->queued_packets() == 0; }, 5s));
  auto sent = wire.copy();
  ASSERT_EQ(sent.size(), 2u + 31 + 3);
  EXPECT_EQ(sent[2 + 30].seq, 130);
  EXPECT_EQ(sent[2 + 31].seq, 140) << "the next unit goes on";
  EXPECT_EQ(pacer->stats().dropped, 18u + 9u);
}

// The pacer goes away with packets still held: nothing is sent after, and its
// timer does not outlive it.
TEST_F(PacerTest, GoingAwayWithPacketsHeld) {
  PacerSettings s;
  s.max_queue = 5s;
  make(s)->set_target_bps(1'000'000);  // 240 kB at 2.5 Mbit/s: about 0.8 s
  fill(unit, 0, 200);
  ASSERT_TRUE(pacer->write(unit).status.ok());
  pacer.reset();
  std::this_thread::sleep_for(10ms);  // a batch already on its way may still finish
  const size_t n = wire.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(wire.count(), n);
  EXPECT_LT(n, 200u);
}

}  // namespace
}  // namespace tamarin
