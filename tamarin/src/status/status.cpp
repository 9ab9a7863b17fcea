/*
 * Turns the stream's status record into names, JSON and a single health value, and keeps the live
 * record behind a lock shared by copies of a StatusCell. stamp sets the update time from the
 * cell's clock and then derives health from the phase, the failure marks, the pressure and the
 * operating point. status_snapshot copies the record out under the lock, and to_json writes a copy
 * without working anything out again, so a reader sees health as it stood at the last stamp.
 */
#include "tamarin/status.h"

namespace tamarin {

namespace {

// Indexed by the enum's numeric value, so the entries must stay in the order of Phase; the two
// health tables below follow Health the same way.
constexpr std::string_view kPhaseNames[] = {"idle", "opening", "live", "stopping", "stopped"};
constexpr std::string_view kHealthNames[] = {"starting",     "excellent",          "good",
                                             "recovering",   "connection_limited", "encoder_limited",
                                             "game_limited", "disconnected",       "stopped"};
constexpr std::string_view kHealthLabels[] = {"Starting",     "Excellent",          "Good",
                                              "Recovering",   "Connection limited", "Encoder limited",
                                              "Game limited", "Disconnected",       "Stopped"};

// An absent point becomes an explicit null, so its key stays in the record.
template <class T>
base::json::Ordered opt_point(const std::optional<T>& p) {
  return p ? to_json(*p) : base::json::Ordered(nullptr);
}

}  // namespace

// A value past the table's end reads as "idle" instead of indexing out of bounds.
std::string_view phase_name(Phase p) {
  auto i = static_cast<size_t>(p);
  return i < std::size(kPhaseNames) ? kPhaseNames[i] : "idle";
}

std::string_view health_name(Health h) {
  auto i = static_cast<size_t>(h);
  return i < std::size(kHealthNames) ? kHealthNames[i] : "starting";
}

std::string_view health_label(Health h) {
  auto i = static_cast<size_t>(h);
  return i < std::size(kHealthLabels) ? kHealthLabels[i] : "Starting";
}

base::json::Ordered to_json(const Point& p) {
  base::json::Ordered o = base::json::Ordered::object();
  o["width"] = p.width;
  o["height"] = p.height;
  o["fps"] = p.fps;
  o["bitrateBps"] = p.bitrate_bps;
  return o;
}

// All 55 keys are written in every state, null standing for an empty optional, because readers and
// the golden test rely on a fixed set and order. far_end_silent has no key; it shows only through
// health.
base::json::Ordered to_json(const Snapshot& s) {
  using base::json::number;
  using base::json::optional;
  base::json::Ordered o = base::json::Ordered::object();
  o["phase"] = std::string(phase_name(s.phase));
  o["health"] = std::string(health_name(s.health));
  o["build"] = s.build;
  o["source"] = s.source;
  o["sourceKind"] = s.source_kind;
  o["sourceWidth"] = s.source_width;
  o["sourceHeight"] = s.source_height;
  o["outputWidth"] = s.output_width;
  o["outputHeight"] = s.output_height;
  o["roomId"] = optional(s.room_id);
  o["publishId"] = optional(s.publish_id);
  o["captureAdapter"] = optional(s.capture_adapter);
  o["captureLuid"] = optional(s.capture_luid);
  o["encoder"] = optional(s.encoder);
  o["encoderLuid"] = optional(s.encoder_luid);
  o["path"] = optional(s.path);
  o["gpuBound"] = optional(s.gpu_bound);
  o["audio"] = optional(s.audio);
  o["operating"] = opt_point(s.operating);
  o["ceiling"] = opt_point(s.ceiling);
  o["sentFrames"] = s.sent_frames;
  o["framesArrived"] = s.frames_arrived;
  o["framesEncoded"] = s.frames_encoded;
  o["droppedStale"] = s.dropped_stale;
  o["cpuReadbacks"] = s.cpu_readbacks;
  o["convertErrors"] = s.convert_errors;
  o["slotsEvicted"] = s.slots_evicted;
  // A NaN or infinite measurement also comes out as null, since JSON has no number for either.
  o["captureFps"] = optional(s.capture_fps);
  o["encodeP50Ms"] = optional(s.encode_p50_ms);
  o["encodeP95Ms"] = optional(s.encode_p95_ms);
  o["lossFraction"] = optional(s.loss_fraction);
  o["rttMs"] = optional(s.rtt_ms);
  o["sendBps"] = optional(s.send_bps);
  o["estimateBps"] = optional(s.estimate_bps);
  o["availability"] = optional(s.availability);
  o["probeState"] = optional(s.probe_state);
  o["pressure"] = optional(s.pressure);
  o["note"] = optional(s.note);
  o["bitrateChanges"] = s.bitrate_changes;
  o["resolutionChanges"] = s.resolution_changes;
  o["fpsChanges"] = s.fps_changes;
  o["refused"] = s.refused;
  o["blocked"] = s.blocked;
  o["lost"] = s.lost;
  // Created before the loop so that no refusals gives an empty array, not null.
  o["refusals"] = base::json::Ordered::array();
  for (const auto& r : s.refusals) o["refusals"].push_back(r);
  o["downgradedAtMs"] = optional(s.downgraded_at_ms);
  o["pictureStalled"] = s.picture_stalled;
  o["linkLost"] = optional(s.link_lost);
  o["videoPackets"] = s.video_packets;
  o["videoBytes"] = s.video_bytes;
  o["audioPackets"] = s.audio_packets;
  o["stoppedBecause"] = optional(s.stopped_because);
  o["failed"] = s.failed;
  o["startedMs"] = optional(s.started_ms);
  o["updatedMs"] = s.updated_ms;
  return o;
}

uint64_t now_unix_ms(const base::Clock& clock) {
  // Whole milliseconds, rounded down; a wall clock set before 1970 reads as 0.
  int64_t ms = clock.unix_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t now_unix_ms() { return now_unix_ms(base::system_clock()); }

// The first matching rule wins, so the order of the checks is the priority: phase, then lost
// connections, then missing data, then pressure, then the ceiling.
Health classify_health(const Snapshot& s, uint64_t now_ms) {
  switch (s.phase) {
    case Phase::idle:
    case Phase::opening:
      return Health::starting;
    case Phase::stopping:
    case Phase::stopped:
      return s.failed ? Health::disconnected : Health::stopped;
    case Phase::live:
      break;
  }
  if (s.failed) return Health::disconnected;
  if (s.link_lost) return Health::disconnected;
  // Must come before the operating check, or silence ahead of the first point would read as
  // starting.
  if (s.far_end_silent) return Health::disconnected;
  if (!s.operating) return Health::starting;
  if (!s.pressure) return Health::starting;
  // Both operating and pressure hold values from here on, which the dereferences below need.
  const std::string& p = *s.pressure;
  if (p == "network" || p == "latency") return Health::connection_limited;
  if (p == "machine") return Health::encoder_limited;
  if (p == "source") return Health::game_limited;
  // Bit rate is left out: 1920x1080 at 60 fps counts as the ceiling whatever its bitrate_bps.
  if (s.ceiling && s.ceiling->width == s.operating->width && s.ceiling->height == s.operating->height &&
      s.ceiling->fps == s.operating->fps)
    return Health::excellent;
  if (!s.downgraded_at_ms) return Health::good;
  // A downgrade stamped later than now counts as age 0; the unsigned subtraction would otherwise
  // wrap to a huge age and read as good. At 59,999 ms the result is recovering, at 60,000 ms good.
  uint64_t e = now_ms > *s.downgraded_at_ms ? now_ms - *s.downgraded_at_ms : 0;
  return e < 60'000 ? Health::recovering : Health::good;
}

StatusCell::StatusCell() : StatusCell(base::system_clock_ptr()) {}

StatusCell::StatusCell(std::shared_ptr<const base::Clock> clock)
    : cell_(std::make_shared<base::Guarded<Snapshot>>()), clock_(std::move(clock)) {}

// The time is set first because classify_health measures the downgrade's age against it.
void StatusCell::stamp(Snapshot& s) const {
  s.updated_ms = now_unix_ms(*clock_);
  s.health = classify_health(s, s.updated_ms);
}

Snapshot status_snapshot(const StatusCell& cell) {
  auto g = cell.guarded().lock();
  // A poisoned cell reads as a default record: idle, with an update time of 0.
  if (g.poisoned()) return Snapshot{};
  return *g;
}

}  // namespace tamarin
