// The ladder, the number texts, the diagnosis and the tuner's step rules.

#include "tamarin/src/adapt/decide.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tamarin/src/adapt/jsnum.h"

namespace tamarin::autotune {
namespace {

// A lookup must match width, height and frame rate together, so 1600x900 at 30 finds nothing. An
// index past the end gives the top rung.
TEST(Ladder, LookupAndClamp) {
  EXPECT_EQ(rung_index_of(1600, 900, 60), 2u);
  EXPECT_FALSE(rung_index_of(1600, 900, 30));
  EXPECT_EQ(rung_at(9).name(), "Q4");
  EXPECT_EQ(rung_at(0).fps, 30u);
}

TEST(JsNumbers, Table) {
  EXPECT_EQ(js_fixed1(9.96), "10.0");
  EXPECT_EQ(js_fixed1(3.0), "3.0");
  EXPECT_EQ(js_fixed1(0.05), "0.1") << "the exact value of 0.05 is just above it";
  EXPECT_EQ(js_fixed1(0.25), "0.3");
  EXPECT_EQ(js_fixed1(1.449), "1.4");
  EXPECT_EQ(js_fixed1(-2.35), "-2.4");
  EXPECT_EQ(js_fixed1(1000.0 / 60.0), "16.7");
  EXPECT_EQ(js_fixed1(std::nan("")), "NaN");
  EXPECT_EQ(js_fixed1(-INFINITY), "-Infinity");
  EXPECT_EQ(js_integer_text(2.5), "3");
  EXPECT_EQ(js_integer_text(-2.5), "-2");
  EXPECT_EQ(js_integer_text(INFINITY), "Infinity");
  EXPECT_EQ(ms_text(12.5), "12 ms");
  EXPECT_EQ(ms_text(13.5), "14 ms");
  EXPECT_EQ(ms_text(std::nullopt), "unavailable");
  EXPECT_EQ(percent_text(0.0125), "1.25%");
  EXPECT_EQ(kbps_text(4'800'000), "4800 kbps");
  // The kilobits are cut off, not rounded; rounding would print 3501.
  EXPECT_EQ(point_text(Point{1280, 720, 60, 3'500'999}), "1280x720 @ 60, 3500 kbps");
}

// The last case shows that NaN skips the limits and gives 0, below the floor passed in.
TEST(ClampBitrate, RoundsThenLimits) {
  EXPECT_EQ(clamp_bitrate(4'800'000.4, 5'000'000, 10'000'000), 5'000'000u);
  EXPECT_EQ(clamp_bitrate(6'000'000.5, 5'000'000, 10'000'000), 6'000'001u);
  EXPECT_EQ(clamp_bitrate(1e12, 5'000'000, 10'000'000), 10'000'000u);
  EXPECT_EQ(clamp_bitrate(std::nan(""), 5'000'000, 10'000'000), 0u);
}

// A healthy stream: the readings not set here keep defaults that raise no pressure and do not stop
// it from settling. Each test then spoils just the reading it is about. Preset control is on, so
// machine pressure has a preset to lower.
AutotuneInputs inputs(std::optional<double> estimate, double w = 1920, double h = 1080) {
  AutotuneInputs in;
  in.probe.estimate = estimate;
  in.network.available_bps = estimate;
  in.source.source_width = w;
  in.source.source_height = h;
  in.encoder.preset_control = true;
  return in;
}

// Covers both ways to start. With no estimate the source alone chooses between rungs 0 and 1. With
// one, the rung follows the budget up to the source's cap, and 0.8 of the budget is fitted to that
// rung.
TEST(Start, FromTheBudgetAndTheSource) {
  struct Case {
    std::optional<double> estimate;
    double w, h;
    uint32_t rung;
    uint64_t bitrate;
  } cases[] = {
      {std::nullopt, 1920, 1080, 1, 3'500'000}, {std::nullopt, 1024, 576, 0, 2'000'000},
      {6'000'000.0, 1920, 1080, 2, 5'000'000},  {20'000'000.0, 1920, 1080, 3, 16'000'000},
      {20'000'000.0, 1280, 720, 1, 7'000'000},  {1'000'000.0, 1920, 1080, 0, 2'000'000},
  };
  for (const auto& c : cases) {
    // Of 6,000,000, 4,800,000 would be sent, but rung 2's floor lifts it to 5,000,000. Of
    // 20,000,000, 16,000,000 is sent at full size, while a 1280x720 source caps the rung at 1 and
    // its ceiling gives 7,000,000. An estimate of 1,000,000 is below every floor, so rung 0 starts
    // at its own.
    AutotunePass p = autotune_pass(std::nullopt, inputs(c.estimate, c.w, c.h), 0);
    EXPECT_TRUE(p.started);
    EXPECT_EQ(p.state.rung, c.rung) << c.w;
    EXPECT_EQ(p.state.bitrate, c.bitrate) << c.w;
    EXPECT_EQ(p.state.preset, Preset::quality);
  }
  EXPECT_EQ(autotune_pass(std::nullopt, inputs(std::nullopt), 0).note, "starting at Q2, 1280x720 at 60");
}

// Several troubles are present at once, and clearing them one by one uncovers the next rule. The
// estimate of 4,000,000 is short of a 5,000,000 stream from the start, yet shows only after the
// others are gone.
TEST(Diagnose, FirstRuleWins) {
  const LadderRung& q2 = rung_at(1);
  AutotuneInputs in = inputs(4'000'000.0);
  in.encoder.encode_p95_ms = 14.0;
  in.network.loss_fraction = 0.05;
  Diagnosis d = diagnose(in, q2, 5'000'000);
  EXPECT_EQ(d.pressure, Pressure::machine);
  EXPECT_EQ(d.text, "encoding is taking 14.0ms of a 16.7ms frame");
  // Just under the limit of 0.8 of a 16.67 ms frame, which is 13.33 ms.
  in.encoder.encode_p95_ms = 13.0;
  EXPECT_EQ(diagnose(in, q2, 5'000'000).text, "5.0% of packets are being lost");
  in.network.loss_fraction = 0.0;
  in.source.no_slot_share = 0.02;
  EXPECT_EQ(diagnose(in, q2, 5'000'000).text, "capture is missing frames");
  in.source.no_slot_share = 0.0;
  EXPECT_EQ(diagnose(in, q2, 5'000'000).text, "the connection has less room than the stream is asking for");
  // The same estimate is enough here, since 0.9 of 4,000,000 is 3,600,000.
  EXPECT_EQ(diagnose(in, q2, 4'000'000).pressure, Pressure::none);
}

// Runs passes every 500 ms from a given state.
struct Tuner {
  AutotuneState s;
  int64_t now = 0;
  AutotunePass pass(const AutotuneInputs& in) {
    // Starting from zero, the sixth pass runs at 2,500 ms and the thirteenth at 6,000 ms, the
    // first passes at which the pressure and settled waits are over. The loop counts of 6 and 13
    // in the tests come from this.
    AutotunePass p = autotune_pass(s, in, now);
    s = p.state;
    now += 500;
    return p;
  }
};

// The default puts the last changes 100 s before time zero, so the size and rate gaps are already
// over and only the pressure or settled wait is being tested.
AutotuneState at(uint32_t rung, uint64_t bitrate, int64_t last_change = -100'000) {
  AutotuneState s;
  s.rung = rung;
  s.bitrate = bitrate;
  s.last_size_change = s.last_rate_change = last_change;
  return s;
}

// A loss of exactly 0.03 is enough to be pressure.
TEST(StepDown, LossCutsBitsOnTheSixthPassThenWaits) {
  Tuner t{at(1, 5'000'000)};
  AutotuneInputs in = inputs(10'000'000.0);
  in.network.loss_fraction = 0.03;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.pass(in).state.bitrate, 5'000'000u) << i;
  AutotunePass p = t.pass(in);
  EXPECT_EQ(p.state.bitrate, 4'000'000u);
  EXPECT_EQ(p.note, "3.0% of packets are being lost, so sending fewer bits");
  EXPECT_EQ(p.state.pressure, Pressure::network);
  // The cut at 2,500 ms restarted the wait, so the passes from 3,000 to 4,500 ms change nothing.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.pass(in).state.bitrate, 4'000'000u);
  // At 5,000 ms the cut would give 3,200,000, and the floor of rung 1 holds it at 3,500,000.
  EXPECT_EQ(t.pass(in).state.bitrate, 3'500'000u) << "2.5 s after the cut, cut again, to the floor";
}

// The bitrate must stay as it was: one step gives up the preset or the bits, not both.
TEST(StepDown, MachinePressureTakesACheaperPresetFirst) {
  Tuner t{at(1, 5'000'000)};
  AutotuneInputs in = inputs(10'000'000.0);
  in.encoder.encode_p95_ms = 14.0;
  AutotunePass p;
  for (int i = 0; i < 6; ++i) p = t.pass(in);
  EXPECT_EQ(p.state.preset, Preset::balanced);
  EXPECT_EQ(p.state.bitrate, 5'000'000u);
  EXPECT_EQ(p.note, "encoding is taking 14.0ms of a 16.7ms frame, so encoding more cheaply");
}

TEST(StepDown, NothingLeftToGiveAndDroppingARung) {
  AutotuneInputs in = inputs(1'000'000.0);
  // Already on the lowest rung at its floor, with an estimate below 0.9 of the bitrate.
  Tuner q1{at(0, 2'000'000)};
  AutotunePass p;
  for (int i = 0; i < 6; ++i) p = q1.pass(in);
  EXPECT_EQ(p.note, "the connection has less room than the stream is asking for, and there is nothing left to give");
  Tuner recent{at(1, 3'500'000, 0)};
  // The hold ends at 3,500 ms, only 3.5 s after the last size change. The bitrate is at its floor,
  // so a drop is the only step left, and it has to wait.
  recent.now = 1'000;
  for (int i = 0; i < 6; ++i) p = recent.pass(in);
  EXPECT_EQ(p.note, "the connection has less room than the stream is asking for, and there is nothing left to give")
      << "the last rung change is under 8 s old";
  // The same rung and bitrate with an old size change: the drop goes through, at 0.8 of 3,500,000.
  Tuner q2{at(1, 3'500'000)};
  for (int i = 0; i < 6; ++i) p = q2.pass(in);
  EXPECT_EQ(p.state.rung, 0u);
  EXPECT_EQ(p.state.bitrate, 2'800'000u);
  EXPECT_EQ(p.note,
            "the connection has less room than the stream is asking for, so dropping to Q1 at 1280x720 and 30fps");
  AutotuneInputs refused = in;
  // Bit 0 stands for rung 0, the only rung below this one.
  refused.encoder.refused_rungs = 1u << 0;
  Tuner q2r{at(1, 3'500'000)};
  for (int i = 0; i < 6; ++i) p = q2r.pass(refused);
  EXPECT_EQ(p.state.rung, 1u);
  EXPECT_EQ(
      p.note,
      "the connection has less room than the stream is asking for, but the encoder refused the smaller picture, so "
      "there is nothing left to give");
}

// Makes only the size change recent and leaves the rate change old, so a case can show that a
// latency step ignores the 8 s between size changes.
AutotuneState sized_at(uint32_t rung, uint64_t bitrate, int64_t last_size_change) {
  AutotuneState s = at(rung, bitrate);
  s.last_size_change = last_size_change;
  return s;
}

// A queue above 400 ms steps down at the pass that reads it, by 0.64 or to 0.85
// of what the far end received, onto a lower rung when the floor would swallow
// the cut; ahead of every other rule, and never while the last step is under a
// second old. A queue above 100 ms is not settled.
TEST(StepDown, QueuedVideoStepsAtOnce) {
  struct Case {
    const char* name;
    AutotuneState from;
    std::optional<double> arrival_bps;
    uint32_t rung;
    uint64_t bitrate;
    const char* note;
  } cases[] = {
      {"bits on the rung", at(2, 9'000'000), std::nullopt, 2, 5'760'000,
       "612ms of video is queued, so sending fewer bits"},
      {"to what arrived, a rung down", at(1, 4'000'000), 2'600'000.0, 0, 2'210'000,
       "612ms of video is queued, so dropping to Q1 at 1280x720 and 30fps"},
      {"two rungs down when the cut reaches neither floor above", at(2, 6'000'000), 3'000'000.0, 0, 2'550'000,
       "612ms of video is queued, so dropping to Q1 at 1280x720 and 30fps"},
      {"under 8 s since the last size change", sized_at(1, 4'000'000, 0), std::nullopt, 0, 2'560'000,
       "612ms of video is queued, so dropping to Q1 at 1280x720 and 30fps"},
      {"a rung down at the floor of the lowest", at(0, 2'000'000), std::nullopt, 0, 2'000'000,
       "612ms of video is queued, and there is nothing left to give"},
      {"the last step is under a second old", at(1, 4'000'000, -600), std::nullopt, 1, 4'000'000,
       "612ms of video is queued, so waiting to see the last step"},
  };
  // Without an arrival rate the cut is 0.64: 9,000,000 becomes 5,760,000, still above rung 2's
  // floor, while 4,000,000 becomes 2,560,000, under rung 1's floor of 3,500,000, so the rung
  // drops. With one, 0.85 of it counts if lower: 3,000,000 arriving gives 2,550,000, which misses
  // the floors of rungs 2 and 1 and lands on rung 0.
  for (const auto& c : cases) {
    AutotuneInputs in = inputs(20'000'000.0);
    in.network.queued_ms = 612.4;
    in.network.arrival_bps = c.arrival_bps;
    in.encoder.encode_p95_ms = 15.0;  // machine pressure too: the queue comes first
    AutotunePass p = autotune_pass(c.from, in, 0);
    // The pressure is recorded even in the cases where no step is taken.
    EXPECT_EQ(p.state.pressure, Pressure::latency) << c.name;
    EXPECT_EQ(p.state.rung, c.rung) << c.name;
    EXPECT_EQ(p.state.bitrate, c.bitrate) << c.name;
    EXPECT_EQ(p.note, c.note) << c.name;
  }
  AutotuneInputs in = inputs(20'000'000.0);
  in.network.queued_ms = 400.0;
  EXPECT_NE(diagnose(in, rung_at(1), 4'000'000).pressure, Pressure::latency) << "400 ms is not above the mark";
  Tuner t{at(1, 4'000'000)};
  in.network.queued_ms = 150.0;
  // Fourteen passes reach 6,500 ms, past the settled wait, so a stream that counted as settled
  // would have risen by now.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(t.pass(in).state.bitrate, 4'000'000u) << "a queue of 150 ms is not settled";
  in.network.queued_ms = 100.0;
  // The settled spell starts only with the first of these passes, and the thirteenth is 6,000 ms
  // later. The estimate also covers the next rung, so the rise comes from a climb to its 5,000,000
  // floor.
  for (int i = 0; i < 14; ++i) t.pass(in);
  EXPECT_GT(t.s.bitrate, 4'000'000u) << "100 ms is";
}

// A pass that reads no pressure for want of evidence keeps the network's
// pressure and its start but takes no step; a full reading of none ends it.
TEST(StepDown, ThinEvidenceKeepsThePressure) {
  Tuner t{at(1, 5'000'000)};
  AutotuneInputs lossy = inputs(10'000'000.0);
  lossy.network.loss_fraction = 0.05;
  AutotuneInputs thin = inputs(10'000'000.0);
  thin.network.evidence_thin = true;
  // A single lossy pass at time zero records the pressure and its start; it is too early for a
  // step.
  t.pass(lossy);
  const auto since = t.s.pressure_since;
  // The thin passes run to 4,000 ms, well beyond the 2,500 ms hold, so it is the missing evidence
  // and not the wait that prevents a step.
  for (int i = 0; i < 8; ++i) {
    AutotunePass p = t.pass(thin);
    EXPECT_EQ(p.state.pressure, Pressure::network) << i;
    EXPECT_EQ(p.state.pressure_since, since) << i;
    EXPECT_EQ(p.state.bitrate, 5'000'000u) << "no step on absent evidence";
  }
  // At 4,500 ms the first real reading of loss acts at once, because the start is still time zero.
  EXPECT_EQ(t.pass(lossy).state.bitrate, 4'000'000u) << "the wait ran on through the thin passes";
  // Here evidence_thin is not set, so a reading of none is taken at its word.
  EXPECT_EQ(t.pass(inputs(10'000'000.0)).state.pressure, Pressure::none);
}

TEST(StepUp, SettledForSixSecondsBumpsThenClimbsWithABudget) {
  Tuner t{at(1, 3'500'000)};
  // Enough to settle, as 1.25 times 3,500,000 is 4,375,000, but short of the 5,500,000 a climb
  // needs, so the thirteenth pass adds bits instead.
  AutotuneInputs in = inputs(5'000'000.0);
  AutotunePass p;
  for (int i = 0; i < 13; ++i) {
    p = t.pass(in);
    if (i < 12) {
      EXPECT_EQ(p.note, "holding") << i;
    }
  }
  EXPECT_EQ(p.note, "there is room, so sending more bits");
  EXPECT_EQ(p.state.bitrate, 4'375'000u);
  // Not settled any more: 5,000,000 < 1.25 x 4,375,000.
  EXPECT_EQ(t.pass(in).note, "holding");
  // A budget of 5,500,000 allows the climb to Q3 (1.1 x its floor).
  Tuner c{at(1, 4'000'000)};
  AutotuneInputs big = inputs(5'500'000.0);
  for (int i = 0; i < 13; ++i) p = c.pass(big);
  EXPECT_EQ(p.note, "settled, so climbing to Q3 at 1600x900");
  EXPECT_EQ(p.state.rung, 2u);
  EXPECT_EQ(p.state.bitrate, 5'000'000u);
  Tuner n{at(1, 4'000'000)};
  // One bit per second short of the climb. The stream is still settled, so the pass falls through
  // to a raise on the same rung.
  AutotuneInputs short_budget = inputs(5'499'999.0);
  for (int i = 0; i < 13; ++i) p = n.pass(short_budget);
  EXPECT_EQ(p.state.rung, 1u);
  EXPECT_EQ(p.note, "there is room, so sending more bits");
}

TEST(StepUp, HoldsAtTheSourcesSizeAndTheTop) {
  // At rung 1's ceiling, and the 1280x720 source caps the rung there, so neither bits nor size can
  // grow despite the large estimate.
  Tuner t{at(1, 7'000'000)};
  AutotuneInputs in = inputs(20'000'000.0, 1280, 720);
  AutotunePass p;
  for (int i = 0; i < 13; ++i) p = t.pass(in);
  EXPECT_EQ(p.note, "holding at the source's size");
  // At the top rung's ceiling the preset is the only thing left to raise. An estimate of
  // 30,000,000 clears the 20,000,000 needed to settle.
  Tuner top{at(3, 16'000'000)};
  top.s.preset = Preset::balanced;
  AutotuneInputs roomy = inputs(30'000'000.0);
  for (int i = 0; i < 13; ++i) p = top.pass(roomy);
  EXPECT_EQ(p.note, "there is room, so encoding more richly");
  EXPECT_EQ(p.state.preset, Preset::quality);
}

TEST(StepUp, TheNextRungsRefusalOrFrameRateHolds) {
  AutotuneInputs in = inputs(20'000'000.0);
  in.encoder.refused_rungs = 1u << 2;
  // The bitrate starts at the ceiling because a raise is tried before the hold notes; any lower
  // and the note would speak of sending more bits.
  Tuner t{at(1, 7'000'000)};
  AutotunePass p;
  for (int i = 0; i < 13; ++i) p = t.pass(in);
  EXPECT_EQ(p.note, "holding, the encoder refused the next size");
  AutotuneInputs slow = inputs(20'000'000.0);
  slow.encoder.encode_p95_ms = 10.0;  // at 60 fps the limit is 10.000000000000002
  Tuner q1{at(0, 5'000'000)};
  for (int i = 0; i < 13; ++i) p = q1.pass(slow);
  EXPECT_EQ(p.state.rung, 1u) << "10 ms is below 0.6 x 16.67 ms";
  // On rung 0's 30 fps frame of 33.3 ms this is neither pressure nor unsettled. Only the test
  // against the next rung's 60 fps frame fails.
  slow.encoder.encode_p95_ms = 10.1;
  Tuner q1b{at(0, 5'000'000)};
  for (int i = 0; i < 13; ++i) p = q1b.pass(slow);
  EXPECT_EQ(p.note, "holding, the encoder could not keep up with the next frame rate");
}

// The last change is 100 ms old, so neither gap is over and the drop still happens. The cap is
// rung 1, but one pass goes only from 3 to 2, where the ceiling cuts 12,000,000 to 10,000,000.
TEST(SourceShrinks, DropsOneRungAtOnce) {
  Tuner t{at(3, 12'000'000, 0)};
  t.now = 100;
  AutotunePass p = t.pass(inputs(20'000'000.0, 1280, 720));
  EXPECT_EQ(p.state.rung, 2u);
  EXPECT_EQ(p.state.bitrate, 10'000'000u);
  EXPECT_EQ(p.note, "the source is smaller than the picture, so dropping to Q3 at 1600x900");
}

TEST(ReportLines, ActiveAutotuneEvidenceHold) {
  // No estimate, which gives the gathering evidence line here and the unavailable fields in the
  // lines checked further down.
  AutotuneInputs in = inputs(std::nullopt);
  in.encoder.preset_control = false;
  auto active = active_block(Point{1280, 720, 60, 3'500'000}, in, true);
  EXPECT_EQ(active,
            (std::vector<std::string>{"  AUTOTUNE ACTIVE", "    starting     : 1280x720 @ 60, 3500 kbps",
                                      "    source max   : 1920x1080 @ 60 (Q4)", "    network      : gathering evidence",
                                      "    probe        : unknown", "    transport    : sfu",
                                      "    preset ctrl  : no (the encoder has none)", "    peak ctrl    : yes"}));
  AutotuneBlockInputs bi{readings::Availability::PARTIAL,  12.4, 0.0125, 4'800'000.0, {},
                         Point{1920, 1080, 60, 8'000'000}, false};
  auto block = autotune_block(bi);
  // Thirteen fixed lines and the closing note, which is added only while there is no estimate.
  ASSERT_EQ(block.size(), 14u);
  EXPECT_EQ(block[1], "    network stats  : PARTIAL");
  EXPECT_EQ(block[2], "    rtt            : 12 ms");
  EXPECT_EQ(block[3], "    loss           : 1.25%");
  EXPECT_EQ(block[4], "    send rate      : 4800 kbps");
  EXPECT_EQ(block[6], "    estimated avail: unavailable");
  EXPECT_EQ(block[8], "    last probe     : none yet");
  EXPECT_EQ(block[12], "    transport      : sfu (publisher path)");
  EXPECT_EQ(block[13],
            "    note           : no estimate yet, so quality can fall but not rise until the probe has evidence");
  in.network.loss_fraction = 0.031;
  in.network.rtt_ms = 48.0;
  // The pressure is passed in separately from the readings; the share of 0.031 prints here with
  // two decimals, while the diagnosis text uses one.
  EXPECT_EQ(
      evidence_line(Pressure::network, in),
      "  evidence: pressure network | loss 3.10% | rtt 48 ms | encode p95 unavailable | avail unavailable | probe "
      "unknown");
  EXPECT_EQ(
      hold_line("holding at the top", Point{1920, 1080, 60, 16'000'000}, 20'000'000.0, bandwidth::ProbeState::stable),
      "  hold: holding at the top | 1920x1080 @ 60, 16000 kbps | avail 20000 kbps | probe stable");
}

}  // namespace
}  // namespace tamarin::autotune
