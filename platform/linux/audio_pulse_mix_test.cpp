#include "platform/linux/audio_pulse_mix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <vector>

namespace platform::audio::pulse {
namespace {

constexpr int64_t kStart = 123'456'789;  // the counter at the mix's start (100 ns)

// The counter `ms` milliseconds after the start.
int64_t at_ms(double ms) { return kStart + int64_t(ms * 10'000); }

// A mix of mono recordings, each a list of pieces put by the test.
struct Bench {
  Mix mix{1};
  std::list<PlacedSamples> recordings;
  Bench() { mix.start(kStart); }
  PlacedSamples& add() { return recordings.emplace_back(1); }
  Mix::Recordings each() {
    return [this](const std::function<void(PlacedSamples&)>& f) {
      for (auto& r : recordings) f(r);
    };
  }
  // Every packet due at `now`.
  std::vector<QueuedPacket> at(int64_t now) {
    std::vector<QueuedPacket> out;
    while (auto p = mix.next(now, each())) out.push_back(std::move(*p));
    return out;
  }
};

// `frames` mono frames of `value`, rendered from `ms` on the timeline, that
// came as their last was rendered.
void play(PlacedSamples& r, double ms, size_t frames, int16_t value) {
  std::vector<int16_t> v(frames, value);
  r.put(ms * 48, v.data(), frames);
  r.heard(int64_t(ms * 48) + int64_t(frames));
}

int16_t sample(const QueuedPacket& p, size_t i) {
  int16_t v = 0;
  std::memcpy(&v, p.bytes.data() + i * 2, 2);
  return v;
}

uint64_t frames_in(const std::vector<QueuedPacket>& ps) {
  uint64_t n = 0;
  for (auto& p : ps) n += p.frames;
  return n;
}

// A stretch goes out as soon as every recording giving sound holds it and it
// has been rendered; the slower recording decides, not a fixed hold-back, and a
// recording that gives nothing (a corked stream) holds nothing. (A recording
// lays out all but the last two frames of what came: its interpolation holds
// them for the next piece.)
TEST(Mix, HandsOutWhatEveryRecordingHoldsOnceItIsPlayed) {
  Bench b;
  PlacedSamples& fast = b.add();
  PlacedSamples& slow = b.add();
  (void)b.add();            // corked: never a fragment
  play(fast, 0, 960, 100);  // 0-20 ms
  play(slow, 0, 480, 10);   // 0-10 ms
  // At 15 ms: what the slow recording holds, in whole milliseconds, both summed.
  auto first = b.at(at_ms(15));
  ASSERT_EQ(frames_in(first), 432u);
  EXPECT_EQ(first[0].device_position, 0u);
  EXPECT_EQ(first[0].qpc_position, uint64_t(kStart));
  EXPECT_EQ(sample(first[0], 0), 110);
  EXPECT_FALSE(first[0].flags & AUDCLNT_BUFFERFLAGS_SILENT);
  // The slow recording's next fragment lets out what the clock has played.
  play(slow, 10, 480, 10);
  auto second = b.at(at_ms(17.5));
  ASSERT_EQ(frames_in(second), 384u);
  EXPECT_EQ(second[0].device_position, 432u);
  EXPECT_EQ(second[0].qpc_position, uint64_t(at_ms(9)));
  EXPECT_TRUE(b.at(at_ms(19)).empty()) << "less than a packet's worth waits for more";
  play(fast, 20, 480, 100);
  play(slow, 20, 480, 10);
  EXPECT_EQ(frames_in(b.at(at_ms(25))), 384u);
  EXPECT_EQ(fast.dropped() + slow.dropped() + fast.inserted() + slow.inserted(), 0u);
}

// A recording that falls behind is waited for 30 ms behind the clock at the
// most while its fragments keep coming, and not at all once it has given
// nothing for 30 ms; its samples for what went out are dropped when they come,
// and the other recording's sound goes out in time.
TEST(Mix, AStragglerIsWaitedForAtMostThirtyMillisecondsThenItsLateSamplesAreDropped) {
  Bench b;
  PlacedSamples& steady = b.add();
  PlacedSamples& straggler = b.add();
  play(steady, 0, 4'800, 100);  // 0-100 ms
  play(straggler, 0, 480, 10);  // 0-10 ms, then nothing for a while
  EXPECT_EQ(frames_in(b.at(at_ms(30))), 432u) << "held where the straggler ends";
  EXPECT_TRUE(b.at(at_ms(40)).empty()) << "10 ms behind the clock is not yet too late";
  straggler.heard(55 * 48);  // a fragment with nothing laid out (its place passed)
  auto later = b.at(at_ms(60));
  ASSERT_EQ(frames_in(later), 1'008u) << "30 ms behind the clock";
  EXPECT_EQ(later[0].qpc_position, uint64_t(at_ms(9)));
  EXPECT_EQ(sample(later[0], 45), 110) << "the straggler's last frame it had";
  EXPECT_EQ(sample(later[0], 100), 100) << "the steady recording's sound, without the straggler's";
  EXPECT_EQ(frames_in(b.at(at_ms(80))), 960u) << "25 ms after its last fragment: still waited for, 30 ms behind";
  EXPECT_EQ(frames_in(b.at(at_ms(90))), 1'920u) << "given nothing for 35 ms: not waited for";
  play(straggler, 10, 960, 10);  // 10-30 ms: too late for their place
  EXPECT_EQ(straggler.dropped(), 960u);
  EXPECT_EQ(steady.dropped(), 0u);
}

// With no recording the mix gives silence up to the clock; while the only one
// gives nothing (corked, or not started), the mix keeps the wait's length
// behind the clock, so that its first fragment finds its place not handed out.
TEST(Mix, SilenceWithoutRecordingsAndANewRecordingIsWaitedFor) {
  Bench b;
  auto silent = b.at(at_ms(12.3));
  ASSERT_EQ(frames_in(silent), 576u);
  EXPECT_TRUE(silent[0].flags & AUDCLNT_BUFFERFLAGS_SILENT);
  PlacedSamples& fresh = b.add();
  EXPECT_TRUE(b.at(at_ms(30)).empty());
  EXPECT_EQ(b.mix.next_due(at_ms(30), b.each()), at_ms(12 + 5 + 30)) << "when it has been waited for long enough";
  play(fresh, 14, 1'440, 50);  // 14-44 ms
  auto p = b.at(at_ms(34));
  ASSERT_EQ(frames_in(p), 1'056u) << "up to the clock";
  EXPECT_EQ(sample(p[0], 95), 0) << "before the recording's first frame";
  EXPECT_EQ(sample(p[0], 96), 50);
  EXPECT_EQ(b.mix.next_due(at_ms(34), b.each()), at_ms(39)) << "once the next 5 ms are played";
}

// The audio thread turns each packet's counter position into a 48 kHz tick
// position through microseconds, and starts its Opus frame afresh wherever two
// packets do not follow on: the positions must follow on exactly, whatever the
// offset of the mix's start and whatever the packets' lengths.
TEST(Mix, CounterPositionsFollowOnExactlyThroughMicroseconds) {
  for (int64_t origin_offset : {0, 7, 13'337, 999'999}) {
    Bench b;
    PlacedSamples& r = b.add();
    const int64_t origin = kStart - origin_offset;
    auto tick = [&](uint64_t qpc) { return (int64_t(qpc) - origin) / 10 * 48'000 / 1'000'000; };
    int64_t expected = -1;
    double played = 0;
    for (double now = 6; now < 400; now += 3.7) {
      play(r, played, size_t((now - played) * 48), 7);
      played += double(size_t((now - played) * 48)) / 48;
      for (auto& p : b.at(at_ms(now))) {
        if (expected >= 0) {
          ASSERT_EQ(tick(p.qpc_position), expected) << "start offset " << origin_offset;
        }
        expected = tick(p.qpc_position) + p.frames;
      }
    }
    EXPECT_GT(expected, 18'000);
  }
}

}  // namespace
}  // namespace platform::audio::pulse
