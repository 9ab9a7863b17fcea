#pragma once
// The numbers the tuner and the status work with, made from raw counters on
// every periodic pass: the network's round trip, loss and send rate; the
// capture rate and the share of frames lost for want of a slot; the encode-time
// percentiles, the encoded bitrate and the share of failed conversions. Every
// reading is optional: absent until two passes have something to compare, and
// whenever a counter went the wrong way.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/peer_connection.h"
#include "tamarin/publish/counters.h"

namespace tamarin::readings {

// The memory of one rate_per_second.
struct RateState {
  bool started = false;
  uint64_t previous_count = 0;
  int64_t previous_time = 0;  // 100-ns units
};

// The memory of one ratio_of_changes.
struct RatioState {
  bool started = false;
  uint64_t previous_numerator = 0;
  uint64_t previous_divisor = 0;
};

// Counts per second since the last call (time in 100-ns units).
std::optional<double> rate_per_second(RateState& state, uint64_t count, int64_t time);
// Growth of the numerator per growth of the divisor since the last call.
std::optional<double> ratio_of_changes(RatioState& state, uint64_t numerator, uint64_t divisor);

// The sort order of readings. A NaN here is a fault of the program.
bool reading_order(double a, double b);

// The recent encode times: (ms, monotonic ms stamp), oldest first.
struct EncodeTimeWindow {
  std::deque<std::pair<double, int64_t>> entries;
  uint64_t limit = 240;
  int64_t max_age = 3'000;

  // Nothing for an infinite or NaN time; otherwise drops the oldest while full.
  void push(double ms, int64_t stamp);
  // Drops entries more than max_age before now.
  void prune(int64_t now_ms);
};

// The value at round((n - 1) * clamp(p, 0, 1)) of the sorted window; absent when empty.
std::optional<double> window_percentile(const EncodeTimeWindow& window, double p);
// The value at round((n - 1) * p) of an ascending list of microseconds, in ms; 0 when empty.
double sorted_percentile_ms(const std::vector<uint64_t>& sorted_us, double p);

struct NetworkReadings {
  std::optional<double> rtt_ms;
  std::optional<double> available_bps;  // the bandwidth probe's estimate, put here by its pass
  std::optional<double> loss_fraction;
  // Video handed on to be sent that the far end had not received when it last
  // reported, in ms at the rate it receives. From the far end's transport-wide
  // feedback when it sends it (a pass that read new feedback): how much longer
  // than the least of the last 10 s its newest packets took (see
  // publish/path_queue.h), and the video lost on the way in the last second.
  // Otherwise from the receiver reports: what queued on the path (the last
  // report's path delay above the least of the recent ones, as far as its round
  // trip grew too, while the report counts loss) and what was lost on the way
  // since the report before, which the viewer waits for all the same. Present only on a pass that saw a new
  // report with a round trip and a highest sequence the sender still knows.
  std::optional<double> queued_ms;
  std::optional<double> transport_bps;  // never filled
  // What the far end received since the report before, bit/s: the send rate
  // less the share lost and less what the growing queue took in. Present with
  // the loss of a new report.
  std::optional<double> arrival_bps;
  // The pass read no new report, or one whose loss cannot be read (the lost
  // count went back: resends made up the loss). No pressure read then is no
  // evidence that the pressure is over.
  bool evidence_thin = false;
};

struct SourceReadings {
  std::optional<double> capture_fps;
  std::optional<double> no_slot_share;
  std::optional<double> source_width;
  std::optional<double> source_height;
  std::optional<double> game_fps;  // never filled
  bool game_fps_applies = true;
};

// Bit n: ladder rung n is refused by the encoder for now.
using RungMask = uint32_t;

struct EncoderReadings {
  std::optional<double> encode_p50_ms;
  std::optional<double> encode_p95_ms;
  std::optional<double> encoded_bps;
  std::optional<double> convert_error_share;
  bool preset_control = false;
  RungMask refused_rungs = 0;
};

enum class Availability : uint8_t { AVAILABLE = 0, PARTIAL = 1, UNAVAILABLE = 2 };
const char* availability_text(Availability a);

// "unknown", "stable", "probing", "cooldown" by code.
const char* probe_state_text(uint32_t code);
// "none", "latency", "machine", "network", "viewer", "source" by code.
const char* pressure_text(uint32_t code);

// The six memories of the readings step, empty at go-live, and the last
// receiver report's loss with the pass that first saw it.
struct ReadingStates {
  RateState send, capture, encoded;
  RatioState loss, no_slot, convert_errors;
  uint64_t last_reports = 0;
  std::optional<int64_t> report_at;  // monotonic ms
  std::optional<double> report_loss;
  std::deque<double> path_delays;  // the last reports' path delays, ms, oldest first
  std::deque<double> report_rtts;  // and their round trips
  uint64_t last_feedbacks = 0;     // transport-wide feedback packets read by the last pass
};

// How old transport-wide feedback may be for a pass to read the queue from it (it
// comes about every 100 ms); the receiver reports stand in when it is older.
constexpr int64_t kPathFeedbackStandsMs = 1'000;

// How many reports' path delays the path's own delay is the least of, and how
// much of the loss since the report before counts as waited for (resends go for
// packets under a second old).
constexpr size_t kPathDelayReports = 20;
constexpr int64_t kLostWaitedForMs = 1'000;
// The loss of a report from which its queue counts as overflowing.
constexpr double kQueueOverflowLoss = 0.01;

// How long a receiver report's loss stands for the passes that see no newer
// one: a far end reports about once a second, the passes come twice as often.
constexpr int64_t kReportStandsMs = 3'001;

// What one readings step (and so one periodic pass) is given.
struct ReadingsInputs {
  const rtc::StatsReport* stats = nullptr;  // absent when the connection gave none
  ReceiverReportSnapshot reports;
  PathFeedbackSnapshot path;                                     // the far end's transport-wide feedback
  std::optional<int64_t> path_age_ms;                            // how long before the pass it was last read
  uint64_t frames_arrived = 0, no_slot = 0, convert_errors = 0;  // the pool's, copied this pass
  uint64_t encoded_bytes = 0, frames_submitted = 0;
  uint32_t capture_width = 0, capture_height = 0;
  int64_t now_100ns = 0;
  int64_t now_ms = 0;  // monotonic ms of the pass
};

// How long the far end may send nothing at all before it counts as silent: no
// packet that authenticates under the session's keys (which the stack's
// statistics tell) and no new receiver report (which the readings see). The
// bandwidth probe's mark for stale evidence: a far end that reports about once a
// second has then missed three reports, and the probe has no estimate left.
constexpr int64_t kFarEndSilentMs = 3'001;

struct Readings {
  NetworkReadings network;
  std::optional<double> send_bps;
  Availability availability = Availability::UNAVAILABLE;
  SourceReadings source;
  EncoderReadings encoder;
  // The far end has been silent for kFarEndSilentMs or more: the status reads
  // disconnected while it lasts. Never without the stack's word on the silence.
  bool far_end_silent = false;
};

// The readings step: prunes the window and updates the six memories.
Readings take_readings(const ReadingsInputs& in, EncodeTimeWindow& window, ReadingStates& states);

}  // namespace tamarin::readings
