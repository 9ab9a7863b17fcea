#pragma once
// The account of a stream that teardown writes into the log: what the tuner
// did, what was actually sent, and where the frames went, with the verdict and,
// when nothing reached the Tarn, an explanation for the person reading it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamarin/src/convert/converter.h"
#include "tamarin/src/adapt/decide.h"
#include "tamarin/src/encode/h264.h"
#include "tamarin/src/session/accounting.h"
#include "tamarin/status.h"

namespace tamarin::session {

using autotune::point_text;

// What block 2 reads under the pool lock; absent when it is poisoned.
struct PoolFacts {
  uint64_t accepted = 0, replaced = 0, no_slot = 0;
  media::DestRect dest;
  uint32_t output_width = 0, output_height = 0;
  uint64_t cpu_readbacks = 0, evicted = 0, convert_errors = 0;
  bool balanced = false;
};

struct ReportInputs {
  // Block 1.
  Point start_point, finish_point, lowest_point, highest_point;
  uint32_t bitrate_changes = 0, resolution_changes = 0, fps_changes = 0, refused = 0, blocked = 0, state_lost = 0;
  std::vector<std::string> refusal_lines;  // "  refusal        : ..." one per refused shape
  bool network_sampled = false;
  std::string availability = "PARTIAL";
  std::string probe_state = "unknown";
  std::optional<std::string> last_probe;  // "success" or "reverted"
  // Block 2.
  media::NalFraming framing = media::NalFraming::Unknown;
  double seconds = 0;
  uint64_t frames_sent = 0, video_packets = 0, video_bytes = 0, dropped_stale = 0, idle_passes = 0;
  std::optional<PoolFacts> pool;
  uint64_t source_resizes = 0;
  std::vector<uint64_t> encode_times_us;  // ascending
  std::string audio_status;
  uint64_t audio_packets = 0, audio_bytes = 0, keyframe_requests = 0;
  std::string drift;
  std::string room_id;
  // Block 3.
  FrameAccountingInputs accounting;
  std::string source_label;
  bool window_source = false;
  std::string build;
};

// "first 1500us, last 900us, moved -600us over the run", or "not enough packets to say".
std::string drift_text(const std::vector<int64_t>& offsets_us);

// Every line of the three blocks, each one call of the log sink.
std::vector<std::string> final_report_lines(const ReportInputs& in);

}  // namespace tamarin::session
