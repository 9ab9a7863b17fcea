#pragma once
// The stream's own bandwidth probe (not congestion control): from the receiver
// reports' loss and round trip, the measured send rate and the machine's
// health it keeps a few throughput samples and a state, and hands the tuner an
// estimate of the room the uplink has. While probing it raises the estimate to
// 1.4 times the bitrate the probe began at, so the tuner may step up; the step
// is kept after 5 s of clean reports and undone when they turn bad.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tamarin::bandwidth {

// A bounded window of samples in slot order.
struct SampleWindow {
  std::vector<double> values;
  uint64_t capacity = 1;
  uint64_t next = 0;
};
SampleWindow new_sample_window(uint64_t capacity);
void push_sample(SampleWindow& w, double value);
// The element at count / 2 of the sorted samples (the upper middle one).
std::optional<double> sample_median(const SampleWindow& w);

// The last six throughput samples.
struct EstimateRing {
  std::array<double, 6> values{};
  uint64_t count = 0;
  uint64_t next = 0;
};
void push_estimate(EstimateRing& r, double value);
std::optional<double> best_estimate(const EstimateRing& r);

enum class ProbeState : uint8_t { unknown = 0, stable = 1, probing = 2, cooldown = 3 };
enum class ProbeOutcome : uint8_t { success = 0, reverted = 1, none_yet = 2 };
// "success", "reverted", "none yet"
const char* probe_outcome_text(ProbeOutcome o);

struct ProbeReport {
  std::optional<double> estimate;
  std::optional<double> best;
  ProbeOutcome last_probe = ProbeOutcome::none_yet;
  ProbeState state = ProbeState::unknown;
};

// The probe's waits and limits; the stream uses these values.
constexpr double kCongestedLoss = 0.03;
constexpr double kCongestedRttMs = 400.0;
// A new report whose queued-video time is above this backs off at once.
constexpr double kCongestedQueueMs = 400.0;
constexpr int64_t kStaleAfterMs = 3'001;
// A far end that reports less often (RFC 3550 spreads its interval over 0.5 to
// 1.5 times its mean) is stale only after this many times the median of its
// last report gaps.
constexpr double kStaleIntervals = 2.5;
constexpr uint64_t kReportGaps = 5;

struct BandwidthProbe {
  std::optional<int64_t> started_at, hold_since, last_report_at, backed_off_at;
  SampleWindow recent_rtt = new_sample_window(3);
  SampleWindow clean_rtt = new_sample_window(20);
  SampleWindow report_gaps = new_sample_window(kReportGaps);  // ms between report passes
  EstimateRing estimates;
  int64_t next_probe_at = 0;
  int64_t probe_started_at = 0;
  uint64_t last_reports = 0;
  uint64_t backoffs = 0;
  int64_t now_ms = 0;
  uint32_t probe_base_bps = 0;
  uint32_t report_updates = 0;
  uint32_t bad_streak = 0;
  uint32_t clean_streak = 0;
  uint32_t in_force_bps = 0;
  ProbeOutcome last_probe = ProbeOutcome::none_yet;
  std::optional<bool> congested;
  ProbeState state = ProbeState::unknown;
};

// What one pass is given.
struct ProbeInputs {
  int64_t now_ms = 0;
  std::optional<double> rtt_ms;
  std::optional<double> loss_fraction;
  std::optional<double> send_bps;
  uint64_t reports = 0;  // the receiver-report count
  bool machine_healthy = true;
  uint32_t in_force_bps = 0;
  // The queued-video time and what the far end received (present on passes
  // with a new report that tell them).
  std::optional<double> queued_ms{};
  std::optional<double> arrival_bps{};
};

// How long after the last report pass the evidence is stale: 3,001 ms, or
// longer for a far end whose own report interval is longer.
int64_t stale_after_ms(const BandwidthProbe& p);
std::optional<double> estimate_available(const BandwidthProbe& p);
ProbeReport probe_report(const BandwidthProbe& p, std::optional<double> estimate);
// One pass of the probe.
ProbeReport probe_pass(BandwidthProbe& p, const ProbeInputs& in);

}  // namespace tamarin::bandwidth
