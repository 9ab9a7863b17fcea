#include "tamarin/src/adapt/readings.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tamarin::readings {

std::optional<double> rate_per_second(RateState& state, uint64_t count, int64_t time) {
  RateState old = state;
  state = RateState{true, count, time};
  if (!old.started || count < old.previous_count) return std::nullopt;
  double dt = static_cast<double>(time - old.previous_time) / 10'000'000.0;
  if (!(dt > 0)) return std::nullopt;
  return static_cast<double>(count - old.previous_count) / dt;
}

std::optional<double> ratio_of_changes(RatioState& state, uint64_t numerator, uint64_t divisor) {
  RatioState old = state;
  state = RatioState{true, numerator, divisor};
  if (!old.started || numerator < old.previous_numerator || divisor <= old.previous_divisor) return std::nullopt;
  return static_cast<double>(numerator - old.previous_numerator) / static_cast<double>(divisor - old.previous_divisor);
}

bool reading_order(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) throw std::logic_error("no NaN can be stored");
  return a < b;
}

void EncodeTimeWindow::push(double ms, int64_t stamp) {
  if (!std::isfinite(ms)) return;
  while (entries.size() >= limit && !entries.empty()) entries.pop_front();
  entries.emplace_back(ms, stamp);
}

void EncodeTimeWindow::prune(int64_t now_ms) {
  while (!entries.empty() && now_ms - entries.front().second > max_age) entries.pop_front();
}

namespace {
// round(x) with halves away from zero, as an index (negative gives 0).
size_t round_index(double x) {
  double r = std::round(x);
  return r > 0 ? static_cast<size_t>(r) : 0;
}
}  // namespace

std::optional<double> window_percentile(const EncodeTimeWindow& window, double p) {
  if (window.entries.empty()) return std::nullopt;
  std::vector<double> v;
  v.reserve(window.entries.size());
  for (const auto& e : window.entries) v.push_back(e.first);
  if (v.size() >= 2) std::sort(v.begin(), v.end(), reading_order);
  double q = std::clamp(p, 0.0, 1.0);
  size_t index = std::min(round_index(static_cast<double>(v.size() - 1) * q), v.size() - 1);
  return v[index];
}

double sorted_percentile_ms(const std::vector<uint64_t>& v, double p) {
  if (v.empty()) return 0.0;
  size_t index = std::min(round_index(static_cast<double>(v.size() - 1) * p), v.size() - 1);
  return static_cast<double>(v[index]) / 1000.0;
}

const char* availability_text(Availability a) {
  switch (a) {
    case Availability::AVAILABLE:
      return "AVAILABLE";
    case Availability::PARTIAL:
      return "PARTIAL";
    case Availability::UNAVAILABLE:
      return "UNAVAILABLE";
  }
  return "UNAVAILABLE";
}

const char* probe_state_text(uint32_t code) {
  static const char* const kWords[] = {"unknown", "stable", "probing", "cooldown"};
  return code < 4 ? kWords[code] : "unknown";
}

const char* pressure_text(uint32_t code) {
  static const char* const kWords[] = {"none", "latency", "machine", "network", "viewer", "source"};
  return code < 6 ? kWords[code] : "none";
}

namespace {
bool usable_positive(std::optional<double> v) { return v && std::isfinite(*v) && *v > 0; }

// The queued-video time of a new report (see NetworkReadings::queued_ms), and
// the share of the time the report covers by which its queue grew.
struct Queued {
  double ms = 0;
  double growth_share = 0;
};
std::optional<Queued> queued_video(std::optional<double> path_delay_ms, std::optional<double> rtt_ms,
                                   std::optional<double> loss, std::optional<int64_t> previous_report_at,
                                   int64_t now_ms, ReadingStates& st) {
  if (!path_delay_ms || !std::isfinite(*path_delay_ms) || *path_delay_ms < 0) return std::nullopt;
  if (!rtt_ms || !std::isfinite(*rtt_ms) || *rtt_ms <= 0) return std::nullopt;
  auto& delays = st.path_delays;
  auto& rtts = st.report_rtts;
  const std::optional<double> previous = delays.empty() ? std::nullopt : std::optional<double>(delays.back());
  delays.push_back(*path_delay_ms);
  rtts.push_back(*rtt_ms);
  while (delays.size() > kPathDelayReports) delays.pop_front();
  while (rtts.size() > kPathDelayReports) rtts.pop_front();
  // What queued on the path: the growth of the path delay, as far as the round
  // trip of the sender reports (which wait in the same queue) grew with it, and
  // only while the report also counts loss: the queue overflowed. A pacer's
  // hold shows in the path delay alone; a far end too busy to read its socket
  // in time delays both, but loses nothing.
  const double delay_growth = *path_delay_ms - *std::min_element(delays.begin(), delays.end());
  const double rtt_growth = *rtt_ms - *std::min_element(rtts.begin(), rtts.end());
  const bool overflowed = loss && *loss >= kQueueOverflowLoss;
  Queued q;
  q.ms = overflowed ? std::max(0.0, std::min(delay_growth, rtt_growth)) : 0.0;
  const int64_t span = previous_report_at ? now_ms - *previous_report_at : 0;
  if (span <= 0) return q;
  if (previous && *path_delay_ms > *previous) q.growth_share = (*path_delay_ms - *previous) / static_cast<double>(span);
  if (loss && *loss > 0 && *loss < 1) {
    // Lost packets per packet received, over the time the report covers: the
    // lost video in ms at the rate the rest arrived.
    q.ms += std::min(*loss / (1.0 - *loss), 1.0) * static_cast<double>(std::min(span, kLostWaitedForMs));
  }
  return q;
}
}  // namespace

Readings take_readings(const ReadingsInputs& in, EncodeTimeWindow& window, ReadingStates& st) {
  Readings r;
  // 1. The statistics report: the nominated pair's round trip and the video bytes.
  std::optional<double> pair_rtt_s;
  std::optional<uint64_t> video_bytes;
  if (in.stats) {
    for (const auto& p : in.stats->candidate_pairs) {
      if (!p.nominated) continue;
      pair_rtt_s = usable_positive(p.current_round_trip_time) ? p.current_round_trip_time : std::nullopt;
    }
    for (const auto& o : in.stats->outbound_rtp)
      if (o.kind == "video") video_bytes = o.bytes_sent;
  }
  // 2. The receiver reports.
  std::optional<double> report_rtt, loss;
  std::optional<Queued> queued;
  bool new_report = false;
  if (in.reports.reports > 0) {
    if (usable_positive(in.reports.rtt_ms)) report_rtt = in.reports.rtt_ms;
    if (in.reports.reports > st.last_reports) {
      new_report = true;
      const std::optional<int64_t> previous_at = st.report_at;
      uint64_t old_lost = st.loss.previous_numerator, old_seq = st.loss.previous_divisor;
      bool was_started = st.loss.started;
      loss = ratio_of_changes(st.loss, in.reports.total_lost, in.reports.last_sequence);
      if (loss && was_started && in.reports.total_lost - old_lost > in.reports.last_sequence - old_seq) loss.reset();
      st.last_reports = in.reports.reports;
      st.report_at = in.now_ms;
      st.report_loss = loss;
      queued = queued_video(in.reports.path_delay_ms, report_rtt, loss, previous_at, in.now_ms, st);
    } else if (st.report_at && in.now_ms - *st.report_at < kReportStandsMs) {
      // No newer report: the last one's loss still stands (its round trip is the snapshot's).
      loss = st.report_loss;
    }
  }
  // The far end's silence: nothing authenticated from it, no new report.
  if (in.stats && in.stats->far_end_silence_ms && *in.stats->far_end_silence_ms >= kFarEndSilentMs)
    r.far_end_silent = !st.report_at || in.now_ms - *st.report_at >= kFarEndSilentMs;
  // 3. The network readings.
  if (report_rtt)
    r.network.rtt_ms = report_rtt;
  else if (pair_rtt_s)
    r.network.rtt_ms = *pair_rtt_s * 1000.0;
  r.network.loss_fraction = loss;
  if (queued) r.network.queued_ms = queued->ms;
  // Transport-wide feedback, when the far end sends it, says the same sooner and
  // without the report's loss gate.
  const bool new_feedback = in.path.feedbacks > st.last_feedbacks && in.path_age_ms && *in.path_age_ms >= 0 &&
                            *in.path_age_ms < kPathFeedbackStandsMs;
  st.last_feedbacks = in.path.feedbacks;
  if (new_feedback) {
    r.network.queued_ms =
        std::max(0.0, in.path.queued_ms) + std::clamp(in.path.lost_ms, 0.0, static_cast<double>(kLostWaitedForMs));
    if (usable_positive(in.path.arrival_bps)) r.network.arrival_bps = in.path.arrival_bps;
  }
  r.network.evidence_thin = !new_report || !loss;
  // 4. The send rate.
  if (video_bytes) {
    if (auto rate = rate_per_second(st.send, *video_bytes, in.now_100ns)) r.send_bps = *rate * 8.0;
  }
  // What arrived: what was sent less what was lost, and less what the queue
  // took in while it grew.
  if (!r.network.arrival_bps && new_report && loss && r.send_bps)
    r.network.arrival_bps =
        *r.send_bps * (1.0 - std::clamp(*loss, 0.0, 1.0)) / (1.0 + (queued ? queued->growth_share : 0.0));
  // 5. How complete the network readings are.
  if (loss)
    r.availability = r.network.rtt_ms ? Availability::AVAILABLE : Availability::PARTIAL;
  else if (r.network.rtt_ms)
    r.availability = Availability::PARTIAL;
  else
    r.availability = in.reports.reports == 0 && !video_bytes ? Availability::UNAVAILABLE : Availability::PARTIAL;
  // 6. The source.
  r.source.capture_fps = rate_per_second(st.capture, in.frames_arrived, in.now_100ns);
  r.source.no_slot_share = ratio_of_changes(st.no_slot, in.no_slot, in.frames_arrived);
  if (in.capture_width != 0) r.source.source_width = in.capture_width;
  if (in.capture_height != 0) r.source.source_height = in.capture_height;
  r.source.game_fps_applies = true;
  // 7. The encode times.
  window.prune(in.now_ms);
  r.encoder.encode_p50_ms = window_percentile(window, 0.5);
  r.encoder.encode_p95_ms = window_percentile(window, 0.95);
  // 8. The encoder's output.
  if (auto rate = rate_per_second(st.encoded, in.encoded_bytes, in.now_100ns)) r.encoder.encoded_bps = *rate * 8.0;
  r.encoder.convert_error_share = ratio_of_changes(st.convert_errors, in.convert_errors, in.frames_submitted);
  return r;
}

}  // namespace tamarin::readings
