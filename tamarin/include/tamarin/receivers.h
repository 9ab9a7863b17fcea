#pragma once
// Viewers' playback reports as the page sends them, and the window of the
// recent ones that the shell keeps.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tamarin {

// One viewer's playback report. Every field but viewer_id may be absent.
struct ReceiverReading {
  std::string viewer_id;
  std::optional<double> decoded_fps;
  std::optional<double> rendered_fps;
  std::optional<double> dropped_fraction;
  std::optional<double> network_drop_fraction;
  std::optional<double> freeze_ms;
  std::optional<double> decode_ms;
  std::optional<double> jitter_buffer_ms;
  std::optional<double> render_queue_ms;
  std::optional<double> display_refresh_hz;
  std::optional<uint32_t> viewport_width;
  std::optional<uint32_t> viewport_height;
  std::optional<uint32_t> frame_width;
  std::optional<uint32_t> frame_height;
  std::optional<bool> hardware_decoder;
  std::optional<std::string> decoder_implementation;
  std::optional<std::string> codec;

  // The argument record "ReceiverReading": viewerId required, the rest optional
  // (missing or null both mean absent); other keys ignored.
  static const base::json::RecordTable<ReceiverReading>& fields();
};

// All 17 keys in record order, absent values null.
base::json::Ordered to_json(const ReceiverReading& r);

// A stored reading with its arrival time (Unix milliseconds).
struct Held {
  ReceiverReading reading;
  uint64_t received_at_ms = 0;
};

base::json::Ordered to_json(const Held& h);

// The window of receiver readings, front = least recently stored.
using ReceiverWindow = std::deque<Held>;

// Readings this old or older are stale.
constexpr uint64_t kStaleReadingMs = 10'000;

// Removes every entry whose age (now minus arrival, 0 when negative) is 10,000 ms
// or more; the others keep their order. The caller holds the window's lock.
void prune_stale_readings(ReceiverWindow& window, uint64_t now_ms);

// Prunes the window itself, then returns copies of what is left, front first.
std::vector<Held> recent_readings(ReceiverWindow& window, uint64_t now_ms);

}  // namespace tamarin
