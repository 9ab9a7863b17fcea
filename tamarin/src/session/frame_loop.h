#pragma once
// The live stream's loop on the stream thread: stop and link checks, the game
// and producer checks, the picture and encoder watchdogs, keyframes, encoder
// events, feeding converted frames against the encoder's requests, checking
// and sending each access unit, and every 500 ms a periodic pass that adapts the
// stream to the uplink and writes the status record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/result.h"
#include "tamarin/src/convert/framepool.h"
#include "tamarin/src/capture/frames.h"
#include "tamarin/src/encode/h264.h"
#include "tamarin/publish/outlet.h"
#include "tamarin/src/encode/mft.h"
#include "tamarin/src/adapt/readings.h"
#include "tamarin/src/adapt/apply.h"
#include "tamarin/link.h"
#include "tamarin/log.h"
#include "tamarin/publish_stack.h"
#include "tamarin/publish/counters.h"
#include "tamarin/status.h"

namespace tamarin::session {

namespace gpu = platform::gpu;

// Every wait of the loop; the stream uses the defaults, tests shorten them.
struct LoopTiming {
  std::chrono::milliseconds no_frames{15'000};      // nothing sent this long after go-live ends the stream
  std::chrono::milliseconds stall{3'000};           // the encoder's silence that counts as a stall
  std::chrono::milliseconds picture_stall{10'000};  // no frame written this long: the picture is stalled
  std::chrono::milliseconds stale{250};             // older outputs are dropped unless clean points
  std::chrono::milliseconds keyframe_every{2'000};
  std::chrono::milliseconds alive_every{2'000};
  std::chrono::milliseconds periodic_every{500};
  std::chrono::microseconds idle_sleep{500};
  std::chrono::seconds in_flight_age{60};
};

// What the loop asks of the encoder; the session's wraps the opened transform.
class LoopEncoder {
 public:
  virtual ~LoopEncoder() = default;
  virtual platform::Outcome<std::optional<media::EncoderEvent>> poll_event() = 0;
  virtual platform::Outcome<std::optional<media::EncodedOutput>> pull_output() = 0;
  virtual platform::Hr submit(const std::shared_ptr<gpu::Texture2D>& texture, int64_t sample_time) = 0;
  virtual platform::Hr force_keyframe() = 0;
  virtual platform::Hr restart() = 0;
  // Teardown: end of stream, drain, end streaming; every result ignored.
  virtual void end_stream() = 0;
  virtual media::OpenedEncoder* opened() { return nullptr; }
  // An output the loop has finished with: its memory may serve the next one.
  virtual void recycle(media::EncodedOutput&& /*done*/) {}
};

// The loop's encoder over an opened transform.
std::unique_ptr<LoopEncoder> mf_loop_encoder(media::OpenedEncoder encoder);

struct FrameLoopCounters {
  uint64_t need_input_events = 0, output_events = 0, other_events = 0, idle_passes = 0, frames_submitted = 0,
           submit_failures = 0, outputs_answered = 0;
  uint32_t restarted = 0, other_event_seen = 0, last_other_event_type = 0, last_other_event_status = 0;
  uint64_t frames_sent = 0;
  uint32_t input_credits = 0;
  uint64_t frames_encoded = 0, encoded_bytes = 0, dropped_stale = 0;
};

// The session's capture time origin on the performance counter (100-ns units).
struct CaptureOrigin {
  int64_t start = 0;
};
using SharedOrigin = std::shared_ptr<base::Guarded<CaptureOrigin>>;
using SharedPool = std::shared_ptr<base::Guarded<media::FramePool>>;

struct FrameLoopInput {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<LinkState> link;
  StatusCell status;
  LogSink log;
  std::string source_label;
  // A game window: its process, checked every alive interval.
  std::optional<uint32_t> game_pid;
  std::function<bool(uint32_t)> process_is_running;
  // A capture device or the test pattern: the producer's shared state.
  std::shared_ptr<media::ProducerState> producer;
  LoopEncoder* encoder = nullptr;
  SharedPool pool;
  SharedOrigin origin;
  // Where each access unit goes; it is told the bitrate in force after every
  // periodic pass (the send path paces by it), and says which units reached the
  // wire: when it may hold a unit it accepted and drop it later (the pacer), only
  // those count as sent and as a new picture. None: nothing is sent.
  VideoSendPath* video = nullptr;
  // Waits out an idle pass: up to the time given, or until a new picture was
  // placed in the pool (empty: the clock's sleep).
  std::function<void(std::chrono::microseconds)> idle_wait;
  SharedKeyframeFlag keyframe_flag;
  SharedPublishCounters counters;
  std::shared_ptr<std::atomic<int64_t>> latest_video_time;
  // The peer connection's statistics report, waited for on the runtime; absent when it gave none.
  std::function<std::optional<rtc::StatsReport>()> stats;
  // The captured picture's size.
  uint32_t capture_width = 0, capture_height = 0;
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
  base::Instant go_live{};
  LoopTiming timing;
};

// What the loop leaves for teardown and the report.
struct FrameLoopResult {
  std::optional<std::string> stop_reason;
  bool failed = false;  // the reason names a failure of the stream
  FrameLoopCounters counters;
  std::vector<uint64_t> encode_times_us;
  media::NalFraming framing = media::NalFraming::Unknown;
  bool network_sampled = false;  // a periodic pass ran
  // What the tuner did: the point in force, the extremes, the counts and refusals.
  tune::TuneLedger ledger;
  std::string availability = "UNAVAILABLE";  // of the last pass
  std::string probe_state = "unknown";
  std::optional<std::string> last_probe;  // "success" or "reverted"
};

FrameLoopResult run_frame_loop(const FrameLoopInput& in);

// The encoder's stall, as the restart line and the stop reason name it.
std::string frames_unanswered_text(uint64_t frames, int64_t quiet_ms);
std::string no_input_request_text(int64_t since_ms);

using readings::sorted_percentile_ms;

}  // namespace tamarin::session
