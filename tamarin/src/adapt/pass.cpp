#include "tamarin/src/adapt/pass.h"

#include <algorithm>
#include <cmath>

namespace tamarin::session {

namespace {
constexpr int64_t kHoldEveryMs = 5'000;
bool positive(std::optional<double> v) { return v && *v > 0; }

// For a tuner whose rung the encoder refused while the point in force is no
// rung: the nearest rung below it that is not refused, else the nearest above
// it (up to the source's cap and no more pixels than the point in force); none
// when the tuner's own rung is not refused or nothing fits.
std::optional<uint32_t> rung_the_encoder_takes(uint32_t rung, const Point& in_force, readings::RungMask refused,
                                               uint32_t cap) {
  auto is_refused = [&](uint32_t i) { return i < 32 && ((refused >> i) & 1u) != 0; };
  if (!is_refused(rung)) return std::nullopt;
  for (uint32_t i = rung; i-- > 0;)
    if (!is_refused(i)) return i;
  for (uint32_t i = rung + 1; i <= std::min(cap, autotune::kTopRung); ++i) {
    const autotune::LadderRung& r = autotune::rung_at(i);
    if (tune::pixel_rate(Point{r.width, r.height, r.fps, 0}) > tune::pixel_rate(in_force)) break;
    if (!is_refused(i)) return i;
  }
  return std::nullopt;
}
}  // namespace

Adaptation::Adaptation(const Point& opening, int64_t go_live_ms)
    : ledger_(tune::new_ledger(opening)), last_hold_ms_(go_live_ms) {}

PeriodicOutcome Adaptation::pass(const PeriodicInputs& in, media::OpenedEncoder* encoder, const tune::TuneHooks& hooks,
                                 const std::function<void(std::string)>& log) {
  auto emit = [&](std::string line) {
    if (log) log(std::move(line));
  };
  PeriodicOutcome out;
  sampled_ = true;

  // Readings.
  readings::Readings r = readings::take_readings(in, window_, states_);
  availability_ = r.availability;
  // The tuner's view of the encoder and its refusals.
  r.encoder.preset_control = encoder && encoder->preset_control;
  r.encoder.refused_rungs = tune::rung_mask(ledger_, in.now_ms);

  // The bandwidth probe.
  bandwidth::ProbeInputs pi;
  pi.now_ms = in.now_ms;
  pi.rtt_ms = r.network.rtt_ms;
  pi.loss_fraction = r.network.loss_fraction;
  pi.send_bps = r.send_bps;
  pi.reports = in.reports.reports;
  pi.machine_healthy = !positive(r.encoder.convert_error_share) && !positive(r.source.no_slot_share);
  pi.in_force_bps = ledger_.in_force.bitrate_bps;
  pi.queued_ms = r.network.queued_ms;
  pi.arrival_bps = r.network.arrival_bps;
  bandwidth::ProbeReport probe = bandwidth::probe_pass(probe_, pi);
  r.network.available_bps = probe.estimate;

  // The autotuner, with its report blocks.
  autotune::AutotuneInputs ai;
  ai.network = r.network;
  ai.source = r.source;
  ai.encoder = r.encoder;
  ai.probe = probe;
  ai.availability = r.availability;
  autotune::PrintedState now_printed{r.availability, probe.state, probe.last_probe};
  if (!printed_ || !(*printed_ == now_printed)) {
    autotune::AutotuneBlockInputs bi{r.availability, r.network.rtt_ms, r.network.loss_fraction, r.send_bps,
                                     probe,          ledger_.in_force, state_.has_value()};
    for (auto& line : autotune::autotune_block(bi)) emit(std::move(line));
    printed_ = now_printed;
  }
  autotune::AutotunePass ap = autotune::autotune_pass(state_, ai, in.now_ms);
  Point requested = autotune::requested_point(ap.target);
  if (ap.started)
    for (auto& line : autotune::active_block(requested, ai, encoder && encoder->peak_control)) emit(std::move(line));

  // The tune step.
  const Point before = ledger_.in_force;
  if (encoder) {
    out.step = tune::tune_step(ledger_, *encoder, requested, ap.target.preset, in.now_ms, hooks);
    // A point in force that is no rung (the capture size the encoder opened at)
    // cannot be set back to; while the tuner's shape is refused or waits for its
    // retry, its bitrate still goes in, at the shape in force.
    std::optional<tune::TuneStep> bits;
    const Point f = ledger_.in_force;
    if (out.step.set_back && !out.step.stop_reason && requested.bitrate_bps != f.bitrate_bps &&
        !autotune::rung_index_of(f.width, f.height, f.fps)) {
      bits = tune::tune_step(ledger_, *encoder, Point{f.width, f.height, f.fps, requested.bitrate_bps}, ledger_.preset,
                             in.now_ms, hooks);
      out.step.flushed = out.step.flushed || bits->flushed;
    }
    if (out.step.set_back) {
      const Point& now_in_force = ledger_.in_force;
      ap.state.bitrate = now_in_force.bitrate_bps;
      if (auto rung = autotune::rung_index_of(now_in_force.width, now_in_force.height, now_in_force.fps)) {
        ap.state.rung = *rung;
      } else if (auto takes = rung_the_encoder_takes(ap.state.rung, now_in_force, tune::rung_mask(ledger_, in.now_ms),
                                                     autotune::source_cap_rung(ai))) {
        // Off the ladder and the tuner's rung refused: it aims at the nearest rung
        // the encoder takes instead of asking for the refused one on every pass.
        const autotune::LadderRung& r = autotune::rung_at(*takes);
        ap.state.rung = *takes;
        ap.state.bitrate =
            autotune::clamp_bitrate(static_cast<double>(now_in_force.bitrate_bps), r.floor_bps, r.ceiling_bps);
      }
    }
    if (!out.step.stop_reason && out.step.reported()) {
      emit(autotune::evidence_line(ap.state.pressure, ai));
      for (auto& line : tune::tune_report(ap.note, out.step.main)) emit(std::move(line));
      if (out.step.preset)
        for (auto& line : tune::tune_report(ap.note, *out.step.preset)) emit(std::move(line));
      if (bits)
        for (auto& line : tune::tune_report(ap.note, bits->main)) emit(std::move(line));
    }
  }
  if (!out.step.reported() && ap.note != "holding" && in.now_ms - last_hold_ms_ >= kHoldEveryMs) {
    emit(autotune::hold_line(ap.note, ledger_.in_force, probe.estimate, probe.state));
    last_hold_ms_ = in.now_ms;
  }
  if (out.step.main.kind == tune::TuneOutcome::shape_applied) {
    uint64_t was = tune::pixel_rate(before), is = tune::pixel_rate(ledger_.in_force);
    out.downgraded = is < was;
    out.upgraded = is > was;
  }

  const autotune::LadderRung& cap = autotune::rung_at(autotune::source_cap_rung(ai));
  out.ceiling = Point{cap.width, cap.height, cap.fps, 0};
  out.readings = r;
  out.probe = probe;
  out.note = ap.note;
  out.pressure = ap.state.pressure;
  state_ = ap.state;
  return out;
}

}  // namespace tamarin::session
