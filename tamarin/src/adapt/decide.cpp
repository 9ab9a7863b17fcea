/*
 * Works out, pass by pass, the rung, bitrate and preset the encoder should run at, and words the
 * report lines about them. Given no state, autotune_pass picks a start from the estimate and the
 * source size. Given one, it diagnoses pressure, updates the pressure and settled timers in a
 * working copy, then takes one branch: shrink to the source, hold, step down or step up. Nothing
 * is remembered here between passes, so the caller must hand the returned state back in, with
 * times from one clock, or the waits never run out.
 */
#include "tamarin/src/adapt/decide.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "tamarin/src/adapt/jsnum.h"

namespace tamarin::autotune {

namespace {

using readings::RungMask;

// Absent, NaN and infinite readings are all treated as no reading. A missing reading raises no
// pressure in diagnose, and only a missing estimate stops the stream from counting as settled.
bool usable(std::optional<double> v) { return v && std::isfinite(*v); }

// The factor just above 0.6 that the settle and next-rate tests use.
constexpr double kFrameShare = 0.6000000000000001;
// Compared with a strict greater-than, so a step comes once pressure has lasted 2,500 ms: the
// sixth pass when passes are 500 ms apart.
constexpr int64_t kPressureHoldMs = 2'499;
// Also compared strictly, so 6,000 settled milliseconds are enough.
constexpr int64_t kSettledHoldMs = 5'999;
// Spaces out the drops in step_down and the climbs. Latency steps and a shrinking source change
// the rung without waiting for it.
constexpr int64_t kRungGapMs = 8'000;
constexpr int64_t kRateGapMs = 2'000;
// Tested with greater-than where kRateGapMs is tested with less-than, so both let a change through
// at exactly 2,000 ms.
constexpr int64_t kRateCutGapMs = 1'999;
// Latency: a queue above this much video is pressure at once; above the lower
// mark the stream is not settled.
constexpr double kQueuedPressureMs = 400.0;
// A queue above 100 and up to 400 ms is neither pressure nor settled: it starts no step of its
// own, and it blocks every raise.
constexpr double kQueuedUnsettledMs = 100.0;
// Equal to two of step_down's 0.8 cuts taken at once.
constexpr double kLatencyCut = 0.64;
// A latency step asks no more than this share of what the far end received.
constexpr double kArrivalShare = 0.85;
// A latency step is judged again only on a queue read after it had a report's time to show.
constexpr int64_t kLatencyGapMs = 1'000;

double frame_ms(uint32_t fps) { return 1000.0 / static_cast<double>(fps); }

std::string thirty_suffix(const LadderRung& r) { return r.fps == 30 ? " and 30fps" : ""; }

// The range test comes first so that the shift count stays below 32; a rung beyond that reads as
// not refused.
bool in_mask(RungMask mask, uint32_t rung) { return rung < 32 && (mask >> rung) & 1u; }

// Raises the bitrate by a quarter within the rung. Callers check first that it is below the
// ceiling. Restarting settled_since makes the next raise wait for another full settled spell,
// while the early return leaves it alone, so the raise is tried again on the next pass.
void bump(AutotuneState& w, const LadderRung& rung, int64_t now, std::string& note) {
  if (now - w.last_rate_change < kRateGapMs) {
    note = "holding";
    return;
  }
  w.bitrate = clamp_bitrate(1.25 * static_cast<double>(w.bitrate), rung.floor_bps, rung.ceiling_bps);
  w.last_rate_change = now;
  w.settled_since = now;
  note = "there is room, so sending more bits";
}

// Gives up one thing per call, in order: preset, bits, rung. A branch that changes something
// restarts pressure_since, so the next step needs another full hold. The branches with nothing to
// give leave it, so they are tried again on each pass while the pressure lasts.
void step_down(AutotuneState& w, const AutotuneInputs& in, const Diagnosis& diag, int64_t now, std::string& note) {
  const LadderRung& rung = rung_at(w.rung);
  const std::string& d = diag.text;
  if (diag.pressure == Pressure::machine && in.encoder.preset_control && w.preset > Preset::speed) {
    w.preset = static_cast<Preset>(static_cast<uint8_t>(w.preset) - 1);
    w.pressure_since = now;
    note = d + ", so encoding more cheaply";
  } else if (w.bitrate > rung.floor_bps && now - w.last_rate_change > kRateCutGapMs) {
    // From 5,000,000 the cut gives 4,000,000. The next would give 3,200,000, which a floor of
    // 3,500,000 lifts back up.
    w.bitrate = clamp_bitrate(static_cast<double>(w.bitrate) * 0.8, rung.floor_bps, rung.ceiling_bps);
    w.last_rate_change = now;
    w.pressure_since = now;
    note = d + ", so sending fewer bits";
  } else if (w.rung == 0 || now - w.last_size_change < kRungGapMs) {
    // Also reached above the lowest rung while the last size change is under 8 s old. Testing rung
    // 0 here keeps the unsigned w.rung - 1 in the later branches from wrapping round.
    note = d + ", and there is nothing left to give";
  } else if (in_mask(in.encoder.refused_rungs, w.rung - 1)) {
    note = d + ", but the encoder refused the smaller picture, so there is nothing left to give";
  } else {
    const LadderRung& lower = rung_at(w.rung - 1);
    w.rung = lower.index;
    // The cut is taken from the old bitrate and then fitted to the lower rung: 3,500,000 becomes
    // 2,800,000.
    w.bitrate = clamp_bitrate(std::min(static_cast<double>(w.bitrate) * 0.8, static_cast<double>(lower.ceiling_bps)),
                              lower.floor_bps, lower.ceiling_bps);
    // A new rung brings a new bitrate, so both gaps start over.
    w.last_size_change = w.last_rate_change = now;
    w.pressure_since = now;
    note = d + ", so dropping to " + lower.name() + " at " + std::to_string(lower.width) + "x" +
           std::to_string(lower.height) + thirty_suffix(lower);
  }
}

// Latency pressure steps at once, without the waits of the other steps: the
// bitrate by 0.64, or to 0.85 of what the far end received when that is less,
// on a lower rung when the current one's floor would swallow the cut.
void latency_step(AutotuneState& w, const AutotuneInputs& in, const Diagnosis& diag, int64_t now, std::string& note) {
  const std::string& d = diag.text;
  double target = static_cast<double>(w.bitrate) * kLatencyCut;
  const auto& arrival = in.network.arrival_bps;
  // An arrival rate of zero is ignored, since it would pull the target to zero. At 4,000,000 with
  // 2,600,000 arriving, the target is the smaller of 2,560,000 and 2,210,000.
  if (usable(arrival) && *arrival > 0) target = std::min(target, *arrival * kArrivalShare);
  uint32_t to = w.rung;
  if (static_cast<double>(rung_at(w.rung).floor_bps) > target) {
    // The rung's floor would swallow the cut: the highest rung below whose
    // floor it reaches, else the lowest one the encoder takes.
    std::optional<uint32_t> pick;
    // The first rung not refused is taken whatever its floor, as the fallback; a higher one
    // replaces it only if its floor is within the target. This relies on floors rising with the
    // index. For a target of 2,550,000 from rung 2, rung 0 is picked and rung 1, with its floor of
    // 3,500,000, is passed over.
    for (uint32_t i = 0; i < w.rung; ++i)
      if (!in_mask(in.encoder.refused_rungs, i) && (!pick || static_cast<double>(rung_at(i).floor_bps) <= target))
        pick = i;
    // With every lower rung refused, the rung stays and the clamp below stops the cut at its
    // floor.
    if (pick) to = *pick;
  }
  const LadderRung& lower = rung_at(to);
  const uint64_t bitrate = clamp_bitrate(target, lower.floor_bps, lower.ceiling_bps);
  // On the lowest rung at a floor of 2,000,000, the target of 1,280,000 is clamped back to
  // 2,000,000. Nothing changes, so no time is recorded.
  if (to == w.rung && bitrate >= w.bitrate) {
    note = d + ", and there is nothing left to give";
    return;
  }
  // autotune_pass measures the one-second wait before the next latency step from this time.
  w.last_rate_change = now;
  w.pressure_since = now;
  w.bitrate = bitrate;
  if (to == w.rung) {
    note = d + ", so sending fewer bits";
    return;
  }
  w.rung = lower.index;
  w.last_size_change = now;
  note = d + ", so dropping to " + lower.name() + " at " + std::to_string(lower.width) + "x" +
         std::to_string(lower.height) + thirty_suffix(lower);
}

}  // namespace

const char* preset_text(Preset p) {
  switch (p) {
    case Preset::speed:
      return "speed";
    case Preset::balanced:
      return "balanced";
    case Preset::quality:
      return "quality";
  }
  // Reached only by a value outside the three enumerators, which a cast can produce.
  return "quality";
}

std::string point_text(const Point& p) {
  // The division drops the remainder, so 3,500,999 bit/s prints as 3500 kbps.
  return base::format("%ux%u @ %u, %u kbps", p.width, p.height, p.fps, p.bitrate_bps / 1000);
}

TuneTarget tune_target(const AutotuneState& s) {
  TuneTarget t;
  t.rung = rung_at(s.rung);
  t.width = t.rung.width;
  t.height = t.rung.height;
  t.fps = t.rung.fps;
  t.bitrate = s.bitrate;
  t.preset = s.preset;
  return t;
}

Point requested_point(const TuneTarget& t) {
  // Limited while still 64 bits wide, so the narrowing to 32 bits cannot lose anything.
  uint64_t b = std::clamp<uint64_t>(t.bitrate, 200'000, 60'000'000);
  return Point{t.width, t.height, t.fps, static_cast<uint32_t>(b)};
}

// Finds the highest rung whose width and height both fit in the source; frame rate plays no part.
// An unknown size sets no cap, and a source smaller than every rung still gets rung 0.
uint32_t source_cap_rung(const AutotuneInputs& in) {
  const auto& w = in.source.source_width;
  const auto& h = in.source.source_height;
  if (!usable(w) || !usable(h)) return kTopRung;
  for (uint32_t i = kRungs; i-- > 0;) {
    const LadderRung& r = rung_at(i);
    if (r.width <= *w && r.height <= *h) return i;
  }
  return 0;
}

std::optional<double> tuning_budget(const AutotuneInputs& in) {
  if (usable(in.probe.estimate)) return in.probe.estimate;
  return std::nullopt;
}

// At 60 fps the limit is just above 10 ms, so exactly 10 ms passes. With no encode time the answer
// is yes.
bool next_fps_ok(const AutotuneInputs& in, uint32_t fps) {
  const auto& p95 = in.encoder.encode_p95_ms;
  return !usable(p95) || *p95 < frame_ms(fps) * kFrameShare;
}

// Rounds first, then applies the ceiling and last the floor, so the floor would win if the two
// crossed. Limiting before the cast matters because converting an out-of-range double to an
// integer is undefined. NaN returns 0, which can lie below the floor.
uint64_t clamp_bitrate(double x, uint64_t floor, uint64_t ceiling) {
  double r = js_round(x);
  if (std::isnan(r)) return 0;
  r = std::min(r, static_cast<double>(ceiling));
  r = std::max(r, static_cast<double>(floor));
  return static_cast<uint64_t>(r);
}

// The first matching rule wins, so the order ranks the causes: queue, encoder, capture, loss, then
// room.
Diagnosis diagnose(const AutotuneInputs& in, const LadderRung& rung, uint64_t bitrate) {
  const auto& e = in.encoder;
  const auto& s = in.source;
  const auto& n = in.network;
  double frame = frame_ms(rung.fps);
  if (usable(n.queued_ms) && *n.queued_ms > kQueuedPressureMs)
    return {js_integer_text(*n.queued_ms) + "ms of video is queued", Pressure::latency, {}};
  // At 60 fps the line is 13.33 ms: 14 ms is pressure and 13 ms is not.
  if (usable(e.encode_p95_ms) && *e.encode_p95_ms >= 0.8 * frame)
    return {"encoding is taking " + js_fixed1(*e.encode_p95_ms) + "ms of a " + js_fixed1(frame) + "ms frame",
            Pressure::machine,
            {}};
  if (usable(e.convert_error_share) && *e.convert_error_share >= 0.01)
    return {"the encoder is failing frames", Pressure::machine, {}};
  if (usable(s.no_slot_share) && *s.no_slot_share >= 0.02) return {"capture is missing frames", Pressure::machine, {}};
  if (usable(n.loss_fraction) && *n.loss_fraction >= 0.03)
    return {js_fixed1(*n.loss_fraction * 100.0) + "% of packets are being lost", Pressure::network, {}};
  // At 5,000,000 bit/s an estimate below 4,500,000 is pressure.
  if (usable(in.probe.estimate) && *in.probe.estimate < 0.9 * static_cast<double>(bitrate))
    return {"the connection has less room than the stream is asking for", Pressure::network, {}};
  // Missing readings end here too, which is why autotune_pass also looks at evidence_thin.
  return {"nothing is struggling", Pressure::none, {}};
}

AutotunePass autotune_pass(const std::optional<AutotuneState>& state, const AutotuneInputs& in, int64_t now) {
  AutotunePass out;
  if (!state) {
    auto budget = tuning_budget(in);
    uint32_t cap = source_cap_rung(in);
    AutotuneState s;
    if (!budget) {
      // Without an estimate the start is rung 1 at its floor, or rung 0 when the source allows no
      // more.
      s.rung = cap > 0 ? 1 : 0;
      s.bitrate = rung_at(s.rung).floor_bps;
    } else {
      uint32_t r = 0;
      // The whole budget chooses the rung but only 0.8 of it is sent. With 6,000,000 the rung with
      // a 5,000,000 floor is chosen, and 4,800,000 is then raised to that floor.
      for (uint32_t i = 0; i < kRungs; ++i)
        if (static_cast<double>(rung_at(i).floor_bps) <= *budget) r = i;
      s.rung = std::min(cap, r);
      const LadderRung& rung = rung_at(s.rung);
      s.bitrate = clamp_bitrate(*budget * 0.8, rung.floor_bps, rung.ceiling_bps);
    }
    s.preset = Preset::quality;
    s.last_size_change = s.last_rate_change = now;
    const LadderRung& rung = rung_at(s.rung);
    out.state = s;
    out.note = "starting at " + rung.name() + ", " + std::to_string(rung.width) + "x" + std::to_string(rung.height) +
               " at " + std::to_string(rung.fps);
    out.target = tune_target(s);
    out.started = true;
    return out;
  }
  AutotuneState w = *state;
  // Names the rung the pass began on, even after a branch below changes w.rung.
  const LadderRung& rung = rung_at(w.rung);
  Diagnosis diag = diagnose(in, rung, w.bitrate);
  auto budget = tuning_budget(in);
  // Pressure bookkeeping. A pass that reads none only for want of evidence (no
  // new report, or one whose loss resends made up) keeps the network's or the
  // queue's pressure and its start, but takes no step on it.
  const bool kept = diag.pressure == Pressure::none && in.network.evidence_thin &&
                    (w.pressure == Pressure::network || w.pressure == Pressure::latency);
  // Left empty on purpose: the next test would see none against the stored pressure and clear it
  // along with its start.
  if (kept) {
  } else if (diag.pressure != w.pressure) {
    // A change from one kind of pressure to another restarts the wait.
    w.pressure = diag.pressure;
    w.pressure_since = diag.pressure != Pressure::none ? std::optional<int64_t>(now) : std::nullopt;
  } else if (diag.pressure != Pressure::none && !w.pressure_since) {
    w.pressure_since = now;
  }
  // Settle bookkeeping.
  const auto& e = in.encoder;
  // These limits are stricter than diagnose's, which leaves a band where the bitrate simply holds.
  // Asking for 1.25 times the bitrate matches the size of a raise, so a raise does not exceed the
  // estimate that allowed it.
  bool settled = !kept && usable(in.probe.estimate) && *in.probe.estimate >= 1.25 * static_cast<double>(w.bitrate) &&
                 (!usable(in.network.queued_ms) || *in.network.queued_ms <= kQueuedUnsettledMs) &&
                 (!usable(in.network.loss_fraction) || *in.network.loss_fraction < 0.01) &&
                 (!usable(e.encode_p95_ms) || *e.encode_p95_ms < frame_ms(rung.fps) * kFrameShare) &&
                 (!usable(e.convert_error_share) || !(*e.convert_error_share > 0)) &&
                 (!usable(in.source.no_slot_share) || !(*in.source.no_slot_share > 0));
  if (settled) {
    if (!w.settled_since) w.settled_since = now;
  } else {
    // One unsettled pass throws away the whole spell.
    w.settled_since.reset();
  }
  uint32_t cap = source_cap_rung(in);
  std::string note;
  if (w.rung > cap) {
    // Moves one rung per pass, ahead of pressure and with no wait, so a source two rungs smaller
    // takes two passes.
    const LadderRung& lower = rung_at(w.rung - 1);
    w.rung = lower.index;
    w.bitrate = clamp_bitrate(std::min(static_cast<double>(w.bitrate), static_cast<double>(lower.ceiling_bps)),
                              lower.floor_bps, lower.ceiling_bps);
    w.last_size_change = w.last_rate_change = now;
    w.settled_since.reset();
    note = "the source is smaller than the picture, so dropping to " + lower.name() + " at " +
           std::to_string(lower.width) + "x" + std::to_string(lower.height) + thirty_suffix(lower);
  } else if (kept) {
    // Must come before the step_down branch: pressure_since may already be older than the hold,
    // and a step would be taken on no evidence.
    note = "holding";
  } else if (diag.pressure == Pressure::latency) {
    if (now - w.last_rate_change >= kLatencyGapMs)
      latency_step(w, in, diag, now, note);
    else
      note = diag.text + ", so waiting to see the last step";
  } else if (w.pressure_since && now - *w.pressure_since > kPressureHoldMs) {
    step_down(w, in, diag, now, note);
  } else if (!(w.settled_since && now - *w.settled_since > kSettledHoldMs)) {
    note = "holding";
  } else if (w.rung == kTopRung) {
    if (w.bitrate < rung.ceiling_bps) {
      bump(w, rung, now, note);
    } else if (e.preset_control && w.preset < Preset::quality) {
      // Raised only here, on the top rung at its ceiling; the test against quality keeps the cast
      // within the enumerators.
      w.preset = static_cast<Preset>(static_cast<uint8_t>(w.preset) + 1);
      w.settled_since = now;
      note = "there is room, so encoding more richly";
    } else {
      note = "holding at the top";
    }
  } else if (w.rung >= cap) {
    if (w.bitrate < rung.ceiling_bps)
      bump(w, rung, now, note);
    else
      note = "holding at the source's size";
  } else {
    // The rung above exists, since w.rung is below cap here.
    const LadderRung& next = rung_at(w.rung + 1);
    bool fps_ok = next_fps_ok(in, next.fps);
    bool refused = in_mask(e.refused_rungs, next.index);
    bool rung_gap = now - w.last_size_change >= kRungGapMs;
    // Climbing is tried before adding bits, even below this rung's ceiling. For a next floor of
    // 5,000,000 the budget must reach 5,500,000.
    if (rung_gap && fps_ok && budget && *budget >= 1.1 * static_cast<double>(next.floor_bps) && !refused) {
      w.rung = next.index;
      w.bitrate = clamp_bitrate(std::max(static_cast<double>(w.bitrate), static_cast<double>(next.floor_bps)),
                                next.floor_bps, next.ceiling_bps);
      w.last_size_change = w.last_rate_change = now;
      // Cleared rather than set to now, so the settled spell begins again with a pass judged on
      // the new rung.
      w.settled_since.reset();
      note = "settled, so climbing to " + next.name() + " at " + std::to_string(next.width) + "x" +
             std::to_string(next.height);
    } else if (w.bitrate < rung.ceiling_bps) {
      bump(w, rung, now, note);
    } else if (refused) {
      // The hold notes below are reached only at the rung's ceiling; the first obstacle in this
      // order is the one named.
      note = "holding, the encoder refused the next size";
    } else if (!fps_ok) {
      note = "holding, the encoder could not keep up with the next frame rate";
    } else if (rung_gap) {
      note = "holding, no room for the next step up";
    } else {
      note = "holding";
    }
  }
  out.state = w;
  out.note = std::move(note);
  out.target = tune_target(w);
  return out;
}

// ---- report lines ----

std::vector<std::string> active_block(const Point& start, const AutotuneInputs& in, bool peak_control) {
  const LadderRung& cap = rung_at(source_cap_rung(in));
  const char* no = "no (the encoder has none)";
  return {
      "  AUTOTUNE ACTIVE",
      "    starting     : " + point_text(start),
      base::format("    source max   : %ux%u @ %u (", cap.width, cap.height, cap.fps) + cap.name() + ")",
      std::string("    network      : ") + (in.probe.estimate ? "estimate in hand" : "gathering evidence"),
      std::string("    probe        : ") + readings::probe_state_text(static_cast<uint32_t>(in.probe.state)),
      "    transport    : sfu",
      std::string("    preset ctrl  : ") + (in.encoder.preset_control ? "yes" : no),
      std::string("    peak ctrl    : ") + (peak_control ? "yes" : no),
  };
}

std::vector<std::string> autotune_block(const AutotuneBlockInputs& in) {
  std::vector<std::string> out = {
      "  AUTOTUNE",
      std::string("    network stats  : ") + readings::availability_text(in.availability),
      "    rtt            : " + ms_text(in.rtt_ms),
      "    loss           : " + percent_text(in.loss),
      "    send rate      : " + kbps_text(in.send_bps),
      "    bandwidth src  : application probe (not congestion control)",
      "    estimated avail: " + kbps_text(in.probe.estimate),
      std::string("    probe state    : ") + readings::probe_state_text(static_cast<uint32_t>(in.probe.state)),
      std::string("    last probe     : ") + bandwidth::probe_outcome_text(in.probe.last_probe),
      "    in force       : " + point_text(in.in_force),
      "    estimator good : " + kbps_text(in.probe.best),
      "    uploads        : 1 (one copy to the SFU); audience: not reported",
      std::string("    transport      : ") + (in.started ? "sfu" : "sfu (publisher path)"),
  };
  // Rising needs a settled spell, and that needs an estimate; the step-down rules do not.
  if (!in.probe.estimate)
    out.push_back(
        "    note           : no estimate yet, so quality can fall but not rise until the probe has evidence");
  return out;
}

// The pressure comes from the caller and is not diagnosed again from the readings printed beside
// it.
std::string evidence_line(Pressure pressure, const AutotuneInputs& in) {
  return std::string("  evidence: pressure ") + readings::pressure_text(static_cast<uint32_t>(pressure)) + " | loss " +
         percent_text(in.network.loss_fraction) + " | rtt " + ms_text(in.network.rtt_ms) + " | encode p95 " +
         ms_text(in.encoder.encode_p95_ms) + " | avail " + kbps_text(in.probe.estimate) + " | probe " +
         readings::probe_state_text(static_cast<uint32_t>(in.probe.state));
}

std::string hold_line(const std::string& note, const Point& in_force, std::optional<double> estimate,
                      bandwidth::ProbeState state) {
  return "  hold: " + note + " | " + point_text(in_force) + " | avail " + kbps_text(estimate) + " | probe " +
         readings::probe_state_text(static_cast<uint32_t>(state));
}

}  // namespace tamarin::autotune
