/*
 * Keeps a running judgement of the uplink in a caller-owned BandwidthProbe that probe_pass alters
 * in place. A pass takes in a new report if there is one, then checks staleness, backoff and
 * congestion in that order; the first that applies returns, so only a clean pass adds a send-rate
 * sample or moves a probe along. The pass stores the time and the bitrate in force before anything
 * else, because estimate_available reads both from the struct. Small rings hold the samples, so
 * old evidence drops out by being overwritten.
 */
#include "tamarin/src/adapt/probe.h"

#include <algorithm>
#include <cmath>

namespace tamarin::bandwidth {

namespace {

bool usable(std::optional<double> v) { return v && std::isfinite(*v) && *v > 0; }
uint32_t sat_inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }
// The larger of two values, ignoring a NaN operand.
double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

constexpr int64_t kQuietBeforeProbeMs = 6'000;
constexpr int64_t kProbeGiveUpMs = 19'999;
constexpr int64_t kProbeHoldMs = 4'999;
constexpr int64_t kBackoffStepMs = 15'000;
constexpr int64_t kCutStandsMs = 3'000;
constexpr double kProbeRaise = 1.4;
constexpr double kBackoffCut = 0.85;

}  // namespace

SampleWindow new_sample_window(uint64_t capacity) {
  SampleWindow w;
  // At least one slot, since push_sample indexes and takes a remainder by the capacity.
  w.capacity = std::max<uint64_t>(capacity, 1);
  w.values.reserve(w.capacity);
  return w;
}

void push_sample(SampleWindow& w, double value) {
  if (w.values.size() < w.capacity)
    w.values.push_back(value);
  else
    w.values[w.next] = value;
  // Advances during filling too, so it is back at 0 when the window is full: with capacity 3, the
  // fourth push replaces the first sample.
  w.next = (w.next + 1) % w.capacity;
}

std::optional<double> sample_median(const SampleWindow& w) {
  if (w.values.empty()) return std::nullopt;
  // Sorts a copy, because slot order tells push_sample which value is oldest.
  std::vector<double> v = w.values;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void push_estimate(EstimateRing& r, double value) {
  r.values[r.next] = value;
  r.next = (r.next + 1) % 6;
  r.count = std::min<uint64_t>(r.count + 1, 6);
}

std::optional<double> best_estimate(const EstimateRing& r) {
  if (r.count == 0) return std::nullopt;
  // Starting from NaN lets the first real sample win; if all samples are NaN the result is NaN,
  // which the callers filter out.
  double best = std::nan("");
  for (uint64_t i = 0; i < r.count; ++i) best = nan_max(best, r.values[i]);
  return best;
}

const char* probe_outcome_text(ProbeOutcome o) {
  switch (o) {
    case ProbeOutcome::success:
      return "success";
    case ProbeOutcome::reverted:
      return "reverted";
    case ProbeOutcome::none_yet:
      return "none yet";
  }
  return "none yet";
}

std::optional<double> estimate_available(const BandwidthProbe& p) {
  auto best = best_estimate(p.estimates);
  if (!best) return std::nullopt;
  double e;
  if (p.state == ProbeState::probing) {
    e = nan_max(nan_max(*best, kProbeRaise * p.probe_base_bps), static_cast<double>(p.in_force_bps));
  } else if (p.state == ProbeState::cooldown && p.backed_off_at &&
             (p.now_ms - *p.backed_off_at < kCutStandsMs || p.clean_streak <= 1)) {
    e = *best;
  } else {
    e = nan_max(*best, static_cast<double>(p.in_force_bps));
  }
  if (!std::isfinite(e) || !(e > 0)) return std::nullopt;
  return e;
}

int64_t stale_after_ms(const BandwidthProbe& p) {
  auto gap = sample_median(p.report_gaps);
  if (!gap) return kStaleAfterMs;
  // A median gap of 5,000 ms gives 12,500 ms; one of 1,000 ms gives 2,500, so the 3,001 ms floor
  // applies.
  return std::max<int64_t>(kStaleAfterMs, static_cast<int64_t>(std::ceil(*gap * kStaleIntervals)));
}

ProbeReport probe_report(const BandwidthProbe& p, std::optional<double> estimate) {
  ProbeReport r;
  if (estimate && std::isfinite(*estimate) && *estimate > 0) r.estimate = estimate;
  auto best = best_estimate(p.estimates);
  if (best && std::isfinite(*best) && *best > 0) r.best = best;
  r.last_probe = p.last_probe;
  r.state = p.state;
  return r;
}

ProbeReport probe_pass(BandwidthProbe& p, const ProbeInputs& in) {
  const int64_t now = in.now_ms;
  p.in_force_bps = in.in_force_bps;
  p.now_ms = now;
  const bool rtt_usable = usable(in.rtt_ms);
  // New evidence.
  bool queue_over = false;
  // A new report without a finite loss leaves last_reports alone, so a later pass can still take
  // the same count once it brings one.
  if (in.reports > p.last_reports && in.loss_fraction && std::isfinite(*in.loss_fraction)) {
    queue_over = in.queued_ms && *in.queued_ms > kCongestedQueueMs;
    p.last_reports = in.reports;
    if (p.last_report_at) push_sample(p.report_gaps, static_cast<double>(now - *p.last_report_at));
    p.last_report_at = now;
    p.report_updates = sat_inc(p.report_updates);
    bool pushed = false;
    if (rtt_usable) {
      push_sample(p.recent_rtt, *in.rtt_ms);
      pushed = true;
    }
    bool congested = *in.loss_fraction >= kCongestedLoss || queue_over;
    if (!congested) {
      // The median of up to three round trips lets a lone spike pass: 100, 400, 120 gives 120,
      // below the 400 mark.
      auto median = sample_median(p.recent_rtt);
      congested = median && *median >= kCongestedRttMs;
    }
    p.congested = congested;
    if (congested) {
      p.bad_streak = sat_inc(p.bad_streak);
      p.clean_streak = 0;
    } else {
      p.bad_streak = 0;
      p.clean_streak = sat_inc(p.clean_streak);
      // Only clean reports feed this window, whose minimum later serves as the unqueued round
      // trip.
      if (pushed) push_sample(p.clean_rtt, *in.rtt_ms);
    }
  }
  // Stale evidence. A far end that says nothing shows no room: the quiet
  // stretch starts again only at a clean report, and a probe under way ends
  // without a verdict (as at its time limit), so an outage never counts as time
  // the link stayed clean, nor lets the stream climb once it is over.
  if (!p.last_report_at || now - *p.last_report_at >= stale_after_ms(p)) {
    p.started_at.reset();
    p.hold_since.reset();
    if (p.state == ProbeState::probing) p.state = ProbeState::stable;
    return probe_report(p, std::nullopt);
  }
  // Backoff: on two congested reports in a row, a sick machine, or a queue that
  // already holds more video than the latency mark (then from what arrived).
  if (p.bad_streak >= 2 || !in.machine_healthy || queue_over) {
    p.bad_streak = 0;
    double base = usable(in.send_bps) ? *in.send_bps : static_cast<double>(p.in_force_bps);
    if (queue_over && usable(in.arrival_bps)) base = *in.arrival_bps;
    // Emptying the ring keeps an older, higher sample from outvoting the cut. The floor of 1.0
    // keeps the estimate positive when the base is 0.
    p.estimates.count = 0;
    p.estimates.next = 0;
    push_estimate(p.estimates, std::max(base * kBackoffCut, 1.0));
    p.started_at.reset();
    p.hold_since.reset();
    p.clean_streak = 0;
    p.backed_off_at = now;
    // Must run before the state becomes cooldown, or the probe under way could not be told apart.
    if (p.state == ProbeState::probing) p.last_probe = ProbeOutcome::reverted;
    // Successive waits are 15, 30, 45 and then 60 s, until a successful probe clears the count.
    p.backoffs = std::min<uint64_t>(p.backoffs + 1, 4);
    p.state = ProbeState::cooldown;
    p.next_probe_at = now + static_cast<int64_t>(p.backoffs) * kBackoffStepMs;
    return probe_report(p, estimate_available(p));
  }
  // A single congested report adds no sample and leaves the state and the quiet stretch as they
  // were; the flag holds until the next report.
  if (p.congested.value_or(false)) return probe_report(p, estimate_available(p));
  // Clean.
  if (usable(in.send_bps)) push_estimate(p.estimates, *in.send_bps);
  if (!p.started_at) p.started_at = now;
  if (p.report_updates < 3) return probe_report(p, std::nullopt);
  if (p.state != ProbeState::probing) {
    auto promote = [&] {
      if (p.state == ProbeState::unknown || (p.state == ProbeState::cooldown && now >= p.next_probe_at))
        p.state = ProbeState::stable;
    };
    if (now - *p.started_at < kQuietBeforeProbeMs || now < p.next_probe_at) {
      promote();
    } else {
      auto median = sample_median(p.recent_rtt);
      bool queueing = false;
      if (median && !p.clean_rtt.values.empty()) {
        double m = *std::min_element(p.clean_rtt.values.begin(), p.clean_rtt.values.end());
        // Both tests must pass: 40 ms rising to 300 blocks the probe, while 10 rising to 50 is
        // fivefold but only 40 ms more.
        queueing = *median > 2 * m && *median - m > 100.0;
      }
      if (queueing) {
        promote();
      } else {
        p.state = ProbeState::probing;
        p.probe_started_at = now;
        // Fixed for the whole probe: the raised estimate is computed from it, and a bitrate in
        // force above it shows that the tuner stepped up.
        p.probe_base_bps = p.in_force_bps;
        p.hold_since.reset();
      }
    }
  } else if (p.in_force_bps <= p.probe_base_bps) {
    // Without a step up there is nothing to judge, so last_probe and the backoff count stay as
    // they are.
    if (now - p.probe_started_at > kProbeGiveUpMs) {
      p.state = ProbeState::stable;
      p.next_probe_at = now + kQuietBeforeProbeMs;
      p.started_at = now;
    }
  } else {
    if (!p.hold_since) p.hold_since = now;
    if (now - *p.hold_since > kProbeHoldMs) {
      p.last_probe = ProbeOutcome::success;
      p.backoffs = 0;
      p.state = ProbeState::stable;
      p.hold_since.reset();
      p.next_probe_at = now + kQuietBeforeProbeMs;
      // The next probe needs a fresh 6 s of quiet.
      p.started_at = now;
    }
  }
  return probe_report(p, estimate_available(p));
}

}  // namespace tamarin::bandwidth
