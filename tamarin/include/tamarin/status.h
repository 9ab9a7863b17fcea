#pragma once
// The engine's status record: what the stream is doing, shared between the
// stream thread (which writes it) and the shell (which reads it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/json.h"

namespace tamarin {

enum class Phase : uint8_t { idle = 0, opening = 1, live = 2, stopping = 3, stopped = 4 };

enum class Health : uint8_t {
  starting = 0,
  excellent = 1,
  good = 2,
  recovering = 3,
  connection_limited = 4,
  encoder_limited = 5,
  game_limited = 6,
  disconnected = 7,
  stopped = 8,
};

// "idle", "opening", ...
std::string_view phase_name(Phase p);
// "starting", "connection_limited", ...
std::string_view health_name(Health h);
// The display label: "Starting", "Connection limited", ...
std::string_view health_label(Health h);

// An operating point of the stream.
struct Point {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate_bps = 0;
  bool operator==(const Point&) const = default;
};

base::json::Ordered to_json(const Point& p);

// The engine's status record. Members are in the order of the JSON keys.
struct Snapshot {
  Phase phase = Phase::idle;
  Health health = Health::starting;
  std::string build;
  std::string source;
  std::string source_kind;
  uint32_t source_width = 0;
  uint32_t source_height = 0;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  std::optional<std::string> room_id;
  std::optional<std::string> publish_id;
  std::optional<std::string> capture_adapter;
  std::optional<std::string> capture_luid;
  std::optional<std::string> encoder;
  std::optional<std::string> encoder_luid;
  std::optional<std::string> path;
  std::optional<bool> gpu_bound;
  std::optional<std::string> audio;
  std::optional<Point> operating;
  std::optional<Point> ceiling;
  uint64_t sent_frames = 0;
  uint64_t frames_arrived = 0;
  uint64_t frames_encoded = 0;
  uint64_t dropped_stale = 0;
  uint64_t cpu_readbacks = 0;
  uint64_t convert_errors = 0;
  uint64_t slots_evicted = 0;
  std::optional<double> capture_fps;
  std::optional<double> encode_p50_ms;
  std::optional<double> encode_p95_ms;
  std::optional<double> loss_fraction;
  std::optional<double> rtt_ms;
  std::optional<double> send_bps;
  std::optional<double> estimate_bps;
  std::optional<std::string> availability;
  std::optional<std::string> probe_state;
  std::optional<std::string> pressure;
  std::optional<std::string> note;
  uint32_t bitrate_changes = 0;
  uint32_t resolution_changes = 0;
  uint32_t fps_changes = 0;
  uint32_t refused = 0;
  uint32_t blocked = 0;
  uint32_t lost = 0;
  std::vector<std::string> refusals;
  std::optional<uint64_t> downgraded_at_ms;
  bool picture_stalled = false;
  std::optional<std::string> link_lost;
  uint64_t video_packets = 0;
  uint64_t video_bytes = 0;
  uint64_t audio_packets = 0;
  std::optional<std::string> stopped_because;
  bool failed = false;
  std::optional<uint64_t> started_ms;
  uint64_t updated_ms = 0;

  // Not one of the JSON keys: the far end of the live stream has gone silent
  // (nothing from it that authenticates, no receiver report, for a few seconds),
  // as the last periodic pass found. It makes health read disconnected while the
  // phase is live; the stream goes on, and linkLost stays absent unless the link
  // is lost. The page, the site and stored records see only the health.
  bool far_end_silent = false;
};

// The JSON object of a snapshot: 55 keys in record order, absent values null,
// non-finite floats null (far_end_silent is not written).
base::json::Ordered to_json(const Snapshot& s);

// Wall-clock milliseconds since 1970; 0 for a clock set before 1970.
uint64_t now_unix_ms();
uint64_t now_unix_ms(const base::Clock& clock);

// The health of a snapshot at `now_ms` (Unix milliseconds). First match wins.
Health classify_health(const Snapshot& s, uint64_t now_ms);

// The snapshot behind a lock, shared by reference counting: copies of a
// StatusCell share the one record.
class StatusCell {
 public:
  StatusCell();
  explicit StatusCell(std::shared_ptr<const base::Clock> clock);

  // The write discipline every writer follows: lock; skip the write when the
  // lock is poisoned; apply `change`; stamp updatedMs with now and health with
  // classify_health at that now. Returns false when the write was skipped.
  template <class F>
  bool write(F&& change) const {
    auto g = cell_->lock();
    if (g.poisoned()) return false;
    change(*g);
    stamp(*g);
    return true;
  }

  // The lock itself, for readers with a rule of their own and for tests.
  base::Guarded<Snapshot>& guarded() const { return *cell_; }
  const base::Clock& clock() const { return *clock_; }

  // True when both cells share one record.
  bool same_cell(const StatusCell& other) const { return cell_ == other.cell_; }

 private:
  void stamp(Snapshot& s) const;

  std::shared_ptr<base::Guarded<Snapshot>> cell_;
  std::shared_ptr<const base::Clock> clock_;
};

// A copy of the cell's snapshot, taken under its lock; the default snapshot
// when the lock is poisoned. Never fails.
Snapshot status_snapshot(const StatusCell& cell);

}  // namespace tamarin
