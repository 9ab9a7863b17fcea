// Rates, ratios, percentiles and the readings step's fall-backs.

#include "tamarin/src/adapt/readings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tamarin::readings {
namespace {

TEST(RatePerSecond, ComparesWithTheLastCallWhateverItGave) {
  RateState s;
  EXPECT_FALSE(rate_per_second(s, 100, 0)) << "first call";
  EXPECT_EQ(rate_per_second(s, 700, 5'000'000), 1200.0) << "600 counts in 0.5 s";
  EXPECT_FALSE(rate_per_second(s, 800, 5'000'000)) << "no time passed";
  EXPECT_FALSE(rate_per_second(s, 10, 10'000'000)) << "counter went back";
  EXPECT_EQ(rate_per_second(s, 20, 20'000'000), 10.0) << "compared with the lower count";
}

TEST(RatioOfChanges, AbsentUnlessTheDivisorGrew) {
  RatioState s;
  EXPECT_FALSE(ratio_of_changes(s, 0, 0));
  EXPECT_EQ(ratio_of_changes(s, 3, 100), 0.03);
  EXPECT_FALSE(ratio_of_changes(s, 4, 100)) << "divisor unchanged";
  EXPECT_FALSE(ratio_of_changes(s, 1, 200)) << "numerator went back";
  EXPECT_EQ(ratio_of_changes(s, 2, 300), 0.01);
}

EncodeTimeWindow window_of(std::initializer_list<double> v) {
  EncodeTimeWindow w;
  for (double x : v) w.push(x, 0);
  return w;
}

TEST(WindowPercentile, Table) {
  struct Case {
    std::initializer_list<double> values;
    double p;
    std::optional<double> want;
  } cases[] = {
      {{}, 0.5, std::nullopt}, {{7}, 0.0, 7},           {{7}, 0.5, 7},
      {{7}, 1.0, 7},           {{4, 1, 3, 2}, 0.5, 3},  {{4, 1, 3, 2}, 0.95, 4},
      {{4, 1, 3, 2}, 2.0, 4},  {{4, 1, 3, 2}, -1.0, 1}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.95, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(window_percentile(window_of(c.values), c.p), c.want) << c.p;
}

TEST(EncodeTimeWindow, RefusesNonFiniteKeepsTheLimitAndPrunesPastThreeSeconds) {
  EncodeTimeWindow w;
  w.push(std::nan(""), 0);
  w.push(INFINITY, 0);
  EXPECT_TRUE(w.entries.empty());
  for (int i = 0; i < 300; ++i) w.push(i, i);
  EXPECT_EQ(w.entries.size(), 240u);
  EXPECT_EQ(w.entries.front().first, 60.0);
  EncodeTimeWindow a;
  a.push(1, 1'000);
  a.push(2, 1'001);
  a.prune(4'001);
  ASSERT_EQ(a.entries.size(), 1u) << "3,001 ms old goes, 3,000 ms old stays";
  EXPECT_EQ(a.entries.front().first, 2.0);
}

TEST(SortedPercentileMs, Table) {
  EXPECT_EQ(sorted_percentile_ms({}, 0.5), 0.0);
  EXPECT_EQ(sorted_percentile_ms({1000, 3000}, 0.5), 3.0);
  EXPECT_EQ(sorted_percentile_ms({1000, 3000}, 0.95), 3.0);
  EXPECT_EQ(sorted_percentile_ms({1000, 2000, 3000}, 0.5), 2.0);
}

TEST(Words, ProbeStatePressureAvailability) {
  EXPECT_STREQ(probe_state_text(3), "cooldown");
  EXPECT_STREQ(pressure_text(5), "source");
  EXPECT_STREQ(pressure_text(0), "none");
  EXPECT_STREQ(availability_text(Availability::PARTIAL), "PARTIAL");
}

rtc::StatsReport stats(std::optional<double> pair_rtt_s, std::optional<uint64_t> video_bytes) {
  rtc::StatsReport r;
  rtc::CandidatePairStats p;
  p.nominated = true;
  p.current_round_trip_time = pair_rtt_s;
  r.candidate_pairs.push_back(p);
  rtc::OutboundRtpStats audio;
  audio.kind = "audio";
  audio.bytes_sent = 99;
  r.outbound_rtp.push_back(audio);
  if (video_bytes) {
    rtc::OutboundRtpStats v;
    v.kind = "video";
    v.bytes_sent = *video_bytes;
    r.outbound_rtp.push_back(v);
  }
  return r;
}

struct StepFixture {
  EncodeTimeWindow window;
  ReadingStates states;
  Readings step(const rtc::StatsReport* s, ReceiverReportSnapshot rr, int64_t t_ms) {
    ReadingsInputs in;
    in.stats = s;
    in.reports = rr;
    in.now_100ns = t_ms * 10'000;
    in.now_ms = t_ms;
    return take_readings(in, window, states);
  }
};

// The queued-video time of a new report: the path delay's growth as far as the
// round trip grew with it, when the report counts loss, plus the lost packets of the time the report covers
// at the rate the rest arrived (at most a second of them); none without a
// round trip or a known path delay, and none on a pass with no new report.
TEST(TakeReadings, QueuedVideoFromThePathDelayTheRoundTripAndTheLoss) {
  struct Case {
    const char* name;
    std::optional<double> rtt, delay;  // of the second report (the first: 20 ms and 10 ms)
    uint32_t lost;                     // of 100 packets since the first report, 1 s before
    std::optional<double> queued;
  } cases[] = {
      {"the queue grew on the link and overflowed", 220.0, 210.0, 1, 200.0 + 1000.0 / 99},
      {"the queue grew, nothing lost: a far end too busy to read it", 220.0, 210.0, 0, 0.0},
      {"the path delay alone grew: a pacer's hold", 20.0, 510.0, 1, 1000.0 / 99},
      {"the round trip grew more than the path delay", 420.0, 110.0, 1, 100.0 + 1000.0 / 99},
      {"a fifth lost: 250 ms of it at the rate the rest arrived", 220.0, 210.0, 20, 450.0},
      {"no round trip", std::nullopt, 210.0, 0, std::nullopt},
      {"a highest sequence no longer known", 220.0, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    StepFixture f;
    ReceiverReportSnapshot first{20.0, 1, 100, 0, 10.0};
    EXPECT_EQ(f.step(nullptr, first, 0).network.queued_ms, 0.0) << c.name;
    ReceiverReportSnapshot second{c.rtt, 2, 200, c.lost, c.delay};
    auto r = f.step(nullptr, second, 1'000);
    EXPECT_EQ(r.network.queued_ms.has_value(), c.queued.has_value()) << c.name;
    if (r.network.queued_ms && c.queued) {
      EXPECT_NEAR(*r.network.queued_ms, *c.queued, 1e-9) << c.name;
    }
    EXPECT_FALSE(r.network.evidence_thin) << c.name;
    auto again = f.step(nullptr, second, 1'500);
    EXPECT_FALSE(again.network.queued_ms) << c.name << ": no new report";
    EXPECT_TRUE(again.network.evidence_thin) << c.name;
  }
}

// With the far end's transport-wide feedback, the queue comes from it on every
// pass that read a new feedback packet within the last second, and the report's
// measure (with its loss gate) stands in otherwise.
TEST(TakeReadings, QueuedVideoFromTransportWideFeedbackWithTheReportsAsFallback) {
  struct Case {
    const char* name;
    uint64_t feedbacks;  // read by the second pass (the first: 3)
    std::optional<int64_t> age_ms;
    std::optional<double> queued;
  } cases[] = {
      {"new feedback: its queue and lost video", 4, 50, 300.0 + 150.0},
      {"no new feedback since the pass before: the report's measure", 3, 50, 0.0},
      {"feedback over a second old: the report's measure", 4, 1'200, 0.0},
  };
  for (const auto& c : cases) {
    StepFixture f;
    ReadingsInputs in;
    in.reports = ReceiverReportSnapshot{20.0, 1, 100, 0, 10.0};
    in.path.feedbacks = 3;
    in.path_age_ms = 50;
    in.now_ms = 0;
    (void)take_readings(in, f.window, f.states);
    // A second report without loss: its queue does not count.
    in.reports = ReceiverReportSnapshot{220.0, 2, 200, 0, 210.0};
    in.path.feedbacks = c.feedbacks;
    in.path_age_ms = c.age_ms;
    in.path.queue_delay_ms = 200;
    in.path.queued_ms = 300;
    in.path.lost_ms = 150;
    in.path.arrival_bps = 2.4e6;
    in.now_ms = 1'000;
    in.now_100ns = 1'000 * 10'000;
    auto r = take_readings(in, f.window, f.states);
    ASSERT_TRUE(r.network.queued_ms) << c.name;
    EXPECT_NEAR(*r.network.queued_ms, *c.queued, 1e-9) << c.name;
    if (c.feedbacks > 3 && c.age_ms < 1'000) {
      EXPECT_EQ(r.network.arrival_bps, 2.4e6) << c.name;
    }
  }
  // A far end that never sent feedback: the reports alone, as before.
  StepFixture f;
  EXPECT_EQ(f.step(nullptr, ReceiverReportSnapshot{20.0, 1, 100, 0, 10.0}, 0).network.queued_ms, 0.0);
  EXPECT_NEAR(*f.step(nullptr, ReceiverReportSnapshot{220.0, 2, 200, 1, 210.0}, 1'000).network.queued_ms,
              200.0 + 1000.0 / 99, 1e-9);
}

TEST(TakeReadings, RttFallsBackFromTheReportToTheCandidatePair) {
  StepFixture f;
  auto with_pair = stats(0.020, std::nullopt);
  ReceiverReportSnapshot zero_rtt{0.0, 1, 100, 0};
  EXPECT_EQ(f.step(&with_pair, zero_rtt, 0).network.rtt_ms, 20.0) << "a report RTT of 0 is not usable";
  ReceiverReportSnapshot good{35.0, 2, 200, 0};
  EXPECT_EQ(f.step(&with_pair, good, 500).network.rtt_ms, 35.0);
  auto no_pair = stats(std::nullopt, std::nullopt);
  EXPECT_FALSE(f.step(&no_pair, ReceiverReportSnapshot{}, 1000).network.rtt_ms);
}

TEST(TakeReadings, AvailabilityTable) {
  auto nothing = stats(std::nullopt, std::nullopt);
  auto video = stats(std::nullopt, 1000);
  auto pair = stats(0.010, std::nullopt);
  struct Case {
    const rtc::StatsReport* s;
    ReceiverReportSnapshot first, second;
    Availability want;
  } cases[] = {
      {&nothing, {}, {}, Availability::UNAVAILABLE},
      {nullptr, {}, {}, Availability::UNAVAILABLE},
      {&video, {}, {}, Availability::PARTIAL},
      {&pair, {}, {}, Availability::PARTIAL},
      {&nothing, {std::nullopt, 1, 100, 0}, {std::nullopt, 2, 200, 1}, Availability::PARTIAL},  // loss, no RTT
      {&nothing, {12.0, 1, 100, 0}, {12.0, 2, 200, 1}, Availability::AVAILABLE},
  };
  for (const auto& c : cases) {
    StepFixture f;
    f.step(c.s, c.first, 0);
    EXPECT_EQ(f.step(c.s, c.second, 500).availability, c.want);
  }
}

TEST(TakeReadings, LossGrowingFasterThanPacketsIsAbsentAndNoReportLeavesTheStateAlone) {
  StepFixture f;
  f.step(nullptr, {10.0, 1, 100, 0}, 0);
  EXPECT_FALSE(f.step(nullptr, {10.0, 2, 104, 5}, 500).network.loss_fraction) << "lost +5, sequence +4";
  auto r = f.step(nullptr, {10.0, 3, 204, 7}, 1000);
  EXPECT_EQ(r.network.loss_fraction, 0.02);
  // A pass with no reports at all keeps the loss memory.
  EXPECT_FALSE(f.step(nullptr, {}, 1500).network.loss_fraction);
  EXPECT_EQ(f.step(nullptr, {10.0, 4, 304, 8}, 2000).network.loss_fraction, 0.01);
}

TEST(TakeReadings, ALossReadingStandsUntilANewerReportOrForThreeSeconds) {
  StepFixture f;
  f.step(nullptr, {20.0, 1, 100, 0}, 0);
  ASSERT_EQ(f.step(nullptr, {20.0, 2, 200, 5}, 1000).network.loss_fraction, 0.05);
  // The same report seen again: its loss and round trip stand, the readings stay complete.
  for (int64_t t : {1500, 2000, 3000, 4000}) {
    Readings r = f.step(nullptr, {20.0, 2, 200, 5}, t);
    EXPECT_EQ(r.network.loss_fraction, 0.05) << t;
    EXPECT_EQ(r.network.rtt_ms, 20.0) << t;
    EXPECT_EQ(r.availability, Availability::AVAILABLE) << t;
  }
  EXPECT_FALSE(f.step(nullptr, {20.0, 2, 200, 5}, 4001).network.loss_fraction) << "3,001 ms old";
  // A newer report compares with the last one, not with the passes between.
  EXPECT_EQ(f.step(nullptr, {20.0, 3, 300, 6}, 4500).network.loss_fraction, 0.01);
  // A new report whose loss cannot be read leaves nothing standing.
  EXPECT_FALSE(f.step(nullptr, {20.0, 4, 302, 9}, 5000).network.loss_fraction);
  EXPECT_FALSE(f.step(nullptr, {20.0, 4, 302, 9}, 5500).network.loss_fraction);
}

// Silent: the stack has heard nothing authenticated from the far end for
// 3,001 ms or more, and no new receiver report came for as long (or ever).
TEST(TakeReadings, AFarEndIsSilentOnlyWhenTheStackAndTheReportsBothSaySo) {
  auto silent_for = [](std::optional<int64_t> ms) {
    rtc::StatsReport s = stats(std::nullopt, 1000);
    s.far_end_silence_ms = ms;
    return s;
  };
  {
    StepFixture f;
    auto unknown = silent_for(std::nullopt), s3000 = silent_for(3'000), s3001 = silent_for(3'001);
    EXPECT_FALSE(f.step(nullptr, {}, 0).far_end_silent) << "no statistics";
    EXPECT_FALSE(f.step(&unknown, {}, 500).far_end_silent) << "DTLS not up";
    EXPECT_FALSE(f.step(&s3000, {}, 1000).far_end_silent);
    EXPECT_TRUE(f.step(&s3001, {}, 1500).far_end_silent) << "and never a report";
  }
  {
    StepFixture f;
    auto heard = silent_for(0), s3001 = silent_for(3'001), s5000 = silent_for(5'000);
    f.step(&heard, {20.0, 1, 100, 0}, 0);
    f.step(&heard, {20.0, 2, 200, 0}, 1'000);
    EXPECT_FALSE(f.step(&s3001, {20.0, 2, 200, 0}, 4'000).far_end_silent) << "the last report 3,000 ms ago";
    EXPECT_TRUE(f.step(&s3001, {20.0, 2, 200, 0}, 4'001).far_end_silent);
    EXPECT_TRUE(f.step(&s5000, {20.0, 2, 200, 0}, 6'000).far_end_silent);
    EXPECT_FALSE(f.step(&s5000, {20.0, 3, 300, 0}, 6'500).far_end_silent) << "a new report ends it";
    EXPECT_FALSE(f.step(&heard, {20.0, 3, 300, 0}, 10'000).far_end_silent) << "so does any packet the stack heard";
  }
}

TEST(TakeReadings, SendRateSourceAndEncoderReadings) {
  StepFixture f;
  ReadingsInputs in;
  auto s1 = stats(std::nullopt, 10'000);
  in.stats = &s1;
  in.frames_arrived = 100;
  in.no_slot = 1;
  in.convert_errors = 0;
  in.frames_submitted = 90;
  in.encoded_bytes = 50'000;
  in.capture_width = 0;
  in.capture_height = 720;
  in.now_100ns = 0;
  f.window.push(5.0, 0);
  f.window.push(9.0, 0);
  take_readings(in, f.window, f.states);
  auto s2 = stats(std::nullopt, 60'000);
  in.stats = &s2;
  in.frames_arrived = 130;
  in.no_slot = 4;
  in.convert_errors = 3;
  in.frames_submitted = 120;
  in.encoded_bytes = 100'000;
  in.now_100ns = 5'000'000;
  in.now_ms = 500;
  Readings r = take_readings(in, f.window, f.states);
  EXPECT_EQ(r.send_bps, 800'000.0);
  EXPECT_EQ(r.source.capture_fps, 60.0);
  EXPECT_EQ(r.source.no_slot_share, 0.1);
  EXPECT_FALSE(r.source.source_width) << "a width of 0 is absent";
  EXPECT_EQ(r.source.source_height, 720.0);
  EXPECT_EQ(r.encoder.encode_p50_ms, 9.0);
  EXPECT_EQ(r.encoder.encoded_bps, 800'000.0);
  EXPECT_EQ(r.encoder.convert_error_share, 0.1);
}

}  // namespace
}  // namespace tamarin::readings
