// The probe's windows and its state machine, one 500 ms pass at a time.

#include "tamarin/src/adapt/probe.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tamarin::bandwidth {
namespace {

TEST(SampleWindow, OverwritesInSlotOrderAndTakesTheUpperMiddle) {
  SampleWindow w = new_sample_window(3);
  EXPECT_FALSE(sample_median(w));
  push_sample(w, 100);
  push_sample(w, 400);
  EXPECT_EQ(sample_median(w), 400.0) << "upper of two";
  push_sample(w, 120);
  EXPECT_EQ(sample_median(w), 120.0) << "400 among 100 and 120 is not the median";
  push_sample(w, 400);
  push_sample(w, 400);
  EXPECT_EQ(w.values, (std::vector<double>{400, 400, 120}));
  EXPECT_EQ(sample_median(w), 400.0);
}

TEST(EstimateRing, KeepsSixAndIgnoresNaN) {
  EstimateRing r;
  EXPECT_FALSE(best_estimate(r));
  push_estimate(r, std::nan(""));
  push_estimate(r, 5);
  EXPECT_EQ(best_estimate(r), 5.0);
  for (int i = 0; i < 6; ++i) push_estimate(r, 1);
  EXPECT_EQ(r.count, 6u);
  EXPECT_EQ(best_estimate(r), 1.0) << "the 5 was overwritten";
}

// Drives the probe one pass every 500 ms with a new receiver report each time.
struct Driver {
  BandwidthProbe p;
  int64_t now = 0;
  uint64_t reports = 0;
  ProbeReport pass(double loss, std::optional<double> rtt = 50.0, std::optional<double> send = 4'000'000.0,
                   uint32_t in_force = 4'000'000, bool healthy = true, bool new_report = true) {
    if (new_report) ++reports;
    ProbeInputs in{now, rtt, loss, send, reports, healthy, in_force};
    ProbeReport r = probe_pass(p, in);
    now += 500;
    return r;
  }
};

TEST(Probe, NoEstimateBeforeTheThirdReportPassThenStable) {
  Driver d;
  EXPECT_FALSE(d.pass(0).estimate);
  EXPECT_FALSE(d.pass(0).estimate);
  ProbeReport r = d.pass(0);
  ASSERT_TRUE(r.estimate);
  EXPECT_EQ(*r.estimate, 4'000'000.0);
  EXPECT_EQ(r.state, ProbeState::stable);
}

TEST(Probe, CongestionThresholds) {
  struct Case {
    double loss;
    std::vector<double> rtts;
    bool congested;
  } cases[] = {
      {0.03, {50}, true},
      {0.0299, {399}, false},
      {0.0, {400, 400, 400}, true},
      {0.0, {100, 400, 120}, false},
  };
  for (const auto& c : cases) {
    Driver d;
    for (double rtt : c.rtts) d.pass(c.loss, rtt);
    EXPECT_EQ(d.p.congested, c.congested) << c.loss;
  }
}

TEST(Probe, BackoffCutsToTheSendRateAndWaitsLongerEachTime) {
  Driver d;
  for (int i = 0; i < 6; ++i) d.pass(0);
  d.pass(0.05);
  ProbeReport r = d.pass(0.05, 50.0, 3'000'000.0, 5'000'000);
  EXPECT_EQ(r.state, ProbeState::cooldown);
  EXPECT_EQ(d.p.estimates.count, 1u);
  EXPECT_EQ(r.estimate, 3'000'000.0 * 0.85) << "the cut stands although the bitrate in force is higher";
  EXPECT_EQ(d.p.next_probe_at, d.now - 500 + 15'000);
  d.pass(0.05);
  d.pass(0.05, 50.0, std::nullopt, 5'000'000);
  EXPECT_EQ(d.p.estimates.values[0], 5'000'000.0 * 0.85) << "no send rate: the bitrate in force";
  EXPECT_EQ(d.p.next_probe_at, d.now - 500 + 30'000);
  for (int i = 0; i < 6; ++i) d.pass(0.05);
  EXPECT_EQ(d.p.backoffs, 4u);
  EXPECT_EQ(d.p.next_probe_at, d.now - 500 + 60'000);
}

TEST(Probe, TheCutStandsForThreeSecondsOrUntilTwoCleanPasses) {
  Driver d;
  for (int i = 0; i < 4; ++i) d.pass(0);
  d.pass(0.1);
  d.pass(0.1, 50.0, 2'000'000.0, 4'000'000);  // backoff: 1.7 Mbit/s
  EXPECT_EQ(d.pass(0, 50.0, std::nullopt).estimate, 1'700'000.0) << "one clean pass";
  EXPECT_EQ(d.pass(0, 50.0, std::nullopt).estimate, 1'700'000.0) << "two clean, but within 3 s";
  d.pass(0, 50.0, std::nullopt);
  d.pass(0, 50.0, std::nullopt);
  d.pass(0, 50.0, std::nullopt);
  EXPECT_EQ(d.pass(0, 50.0, std::nullopt).estimate, 4'000'000.0) << "past 3 s: the bitrate in force";
}

TEST(Probe, ProbesAfterSixQuietSecondsAndSucceedsAfterHoldingFiveSeconds) {
  Driver d;
  ProbeReport r;
  while (d.p.state != ProbeState::probing && d.now < 20'000) r = d.pass(0, 50.0, 4'000'000.0, 5'000'000);
  ASSERT_EQ(d.p.state, ProbeState::probing);
  EXPECT_EQ(d.now - 500, 6'000) << "the quiet stretch began at the first pass";
  EXPECT_EQ(r.estimate, 7'000'000.0) << "1.4 x the base of 5,000,000";
  // The tuner steps up; 5 s holding it is a success.
  int passes = 0;
  while (d.p.state == ProbeState::probing && passes < 40) {
    d.pass(0, 50.0, 6'000'000.0, 6'000'000);
    ++passes;
  }
  EXPECT_EQ(d.p.last_probe, ProbeOutcome::success);
  EXPECT_EQ(passes, 11) << "held from the first pass, success when more than 4,999 ms have passed";
}

TEST(Probe, AProbeWithoutAStepUpEndsAfterTwentySecondsAndABackoffRevertsIt) {
  Driver d;
  while (d.p.state != ProbeState::probing) d.pass(0);
  int64_t started = d.p.probe_started_at;
  while (d.p.state == ProbeState::probing) d.pass(0);
  EXPECT_EQ(d.now - 500 - started, 20'000);
  EXPECT_EQ(d.p.last_probe, ProbeOutcome::none_yet);
  Driver e;
  while (e.p.state != ProbeState::probing) e.pass(0);
  e.pass(0, 50.0, 4'000'000.0, 4'000'000, /*healthy=*/false);
  EXPECT_EQ(e.p.state, ProbeState::cooldown) << "an unhealthy machine backs off on a clean network";
  EXPECT_EQ(e.p.last_probe, ProbeOutcome::reverted);
}

TEST(Probe, QueueingRttsPreventAProbeAndStaleReportsDropTheEstimate) {
  Driver d;
  for (int i = 0; i < 4; ++i) d.pass(0, 40.0);
  for (int i = 0; i < 12; ++i) d.pass(0, 300.0);  // median 300 > 2 x 40 and 260 ms above it
  EXPECT_EQ(d.now - 500, 7'500);
  EXPECT_EQ(d.p.state, ProbeState::stable);
  ASSERT_TRUE(d.pass(0, 300.0).estimate);
  int64_t last = d.now - 500;
  for (int i = 0; i < 5; ++i) d.pass(0, 300.0, 4'000'000.0, 4'000'000, true, false);
  d.now = last + 3'000;
  EXPECT_TRUE(d.pass(0, 300.0, 4'000'000.0, 4'000'000, true, false).estimate);
  d.now = last + 3'001;
  EXPECT_FALSE(d.pass(0, 300.0, 4'000'000.0, 4'000'000, true, false).estimate);
}

// A gap in the reports (passes with none new, 3,001 ms and more after the last)
// is no quiet time: the stretch starts again at the first report after it, and a
// probe under way ends without a verdict, so no raised estimate survives it.
TEST(Probe, AReportGapEndsTheQuietStretchAndAProbeUnderWay) {
  struct Case {
    const char* name;
    bool probing;         // a probe is under way when the reports stop
    uint32_t stepped_to;  // the bitrate in force while it runs (above the base: the tuner stepped up)
  } cases[] = {
      {"quiet for 5.5 s", false, 5'000'000},
      {"probing, no step up", true, 5'000'000},
      {"probing, stepped up and holding", true, 6'000'000},
  };
  for (const auto& c : cases) {
    Driver d;
    for (int i = 0; i < 12; ++i) d.pass(0, 50.0, 5'000'000.0, 5'000'000);  // stable, 5.5 s quiet
    ASSERT_EQ(d.p.state, ProbeState::stable) << c.name;
    if (c.probing) {
      d.pass(0, 50.0, 5'000'000.0, 5'000'000);
      ASSERT_EQ(d.p.state, ProbeState::probing) << c.name;
      for (int i = 0; i < 2; ++i) d.pass(0, 50.0, 5'000'000.0, c.stepped_to);  // 1 s of it
    }
    const int64_t last = d.now - 500;
    while (d.now < last + 12'000) {
      const int64_t since = d.now - last;
      EXPECT_EQ(d.pass(0, 50.0, 5'000'000.0, c.stepped_to, true, false).estimate.has_value(), since < 3'001)
          << c.name << " at " << since;
    }
    EXPECT_NE(d.p.state, ProbeState::probing) << c.name;
    EXPECT_FALSE(d.p.started_at) << c.name;
    // Clean reports again: the estimate is no more than the bitrate in force, and
    // the next probe waits 6 s from the first of them.
    const int64_t back = d.now;
    while (d.p.state != ProbeState::probing && d.now < back + 20'000) {
      ProbeReport r = d.pass(0, 50.0, 5'000'000.0, c.stepped_to);
      if (d.p.state != ProbeState::probing) {
        EXPECT_LE(r.estimate.value_or(0), double(c.stepped_to)) << c.name;
      }
    }
    EXPECT_EQ(d.now - 500 - back, 6'000) << c.name;
    EXPECT_EQ(d.p.last_probe, ProbeOutcome::none_yet) << c.name << ": a probe cut off by the gap has no verdict";
  }
}

// A report whose queued-video time is above 400 ms backs the probe off at once,
// to 0.85 of what arrived; a probe under way is reverted. 400 ms is not above.
TEST(Probe, AQueueAboveTheLatencyMarkBacksOffAtOnce) {
  for (double queued : {400.0, 401.0}) {
    Driver d;
    for (int i = 0; i < 14; ++i) d.pass(0, 50.0, 5'000'000.0, 5'000'000);
    ASSERT_EQ(d.p.state, ProbeState::probing);
    ++d.reports;
    ProbeInputs in{d.now, 50.0, 0.01, 5'000'000.0, d.reports, true, 5'000'000, queued, 3'000'000.0};
    ProbeReport r = probe_pass(d.p, in);
    if (queued > kCongestedQueueMs) {
      EXPECT_EQ(r.state, ProbeState::cooldown);
      EXPECT_EQ(r.last_probe, ProbeOutcome::reverted);
      EXPECT_EQ(r.estimate, 2'550'000.0);
    } else {
      EXPECT_EQ(r.state, ProbeState::probing) << queued;
    }
  }
}

// A far end reporting at RFC 3550's spread of a 5 s interval (2.5 to 7.5 s) is
// read by its own interval: its reports stay fresh between them, the probe
// starts and the estimate never drops out; one that reports once a second is
// stale after 3,001 ms as before.
TEST(Probe, StaleIsReadByTheFarEndsOwnReportInterval) {
  const int64_t gaps[] = {5'000, 2'500, 7'500, 4'000, 6'000, 7'500, 3'000, 7'500, 5'500, 7'000, 2'500, 7'500};
  Driver d;
  bool probed = false;
  int64_t next = 0;
  size_t i = 0;
  while (d.now < 90'000) {
    const bool report = d.now >= next;
    ProbeReport r = d.pass(0, 50.0, 4'000'000.0, 4'000'000, true, report);
    if (report) next = d.now - 500 + gaps[i++ % std::size(gaps)];
    if (d.reports >= 6) {
      EXPECT_TRUE(r.estimate) << "at " << d.now - 500;
    }
    probed = probed || d.p.state == ProbeState::probing;
  }
  EXPECT_TRUE(probed) << "the stream can climb";
  EXPECT_GT(stale_after_ms(d.p), 7'500);

  Driver once;
  for (int k = 0; k < 10; ++k) once.pass(0);
  EXPECT_EQ(stale_after_ms(once.p), kStaleAfterMs);
}

}  // namespace
}  // namespace tamarin::bandwidth
