#pragma once
// The session's one shared record of what was published and what came back:
// traffic counters written by the track writers, and the feedback fields written by
// the video sender's RTCP task. Every counter grows by atomic additions and is read
// on its own; no consistency between two counters is promised.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/guarded.h"

namespace tamarin {

// The latest reception-report facts for the video SSRC.
struct ReceiverReportSnapshot {
  std::optional<double> rtt_ms;  // from the last usable report block
  uint64_t reports = 0;          // matching report blocks seen (saturating)
  uint32_t last_sequence = 0;    // extended highest sequence number received
  uint32_t total_lost = 0;       // cumulative packets lost
  // How long before the last report came its highest sequence had been handed on
  // to be sent (through the pacer, if any): the path's delay plus what queued on
  // it. Absent when that packet is no longer known.
  std::optional<double> path_delay_ms{};
};

// What the far end's transport-wide feedback last said of the path (see
// tamarin/src/publish/path_queue.h).
struct PathFeedbackSnapshot {
  uint64_t feedbacks = 0;                      // feedback packets read (saturating)
  std::chrono::steady_clock::time_point at{};  // when the last was read
  // How much longer than the least of the last 10 s the newest packets took from
  // the socket here to the far end's: what queued on the path.
  double queue_delay_ms = 0;
  // What was sent during that extra delay, in ms at the rate the rest arrived:
  // the video queued ahead of the viewer when the newest packet arrived.
  double queued_ms = 0;
  // The packets sent in the last second that the feedback named lost, in ms at
  // the rate the rest arrived: the viewer waits for them all the same.
  double lost_ms = 0;
  std::optional<double> arrival_bps;  // what arrived over the last second, bit/s
};

// Whether two snapshots differ in a way worth storing (a NaN round trip counts as
// different from everything).
bool snapshot_differs(const ReceiverReportSnapshot& a, const ReceiverReportSnapshot& b);

// When each of the last 4,096 video packets was handed on to be sent, by its
// sequence number. Written by the video writer, read by the RTCP task; each slot
// is one atomic word, so a read never sees half a write.
class SentTimes {
 public:
  using Clock = std::chrono::steady_clock;
  void note(uint16_t sequence, Clock::time_point at);
  std::optional<Clock::time_point> at(uint16_t sequence) const;

 private:
  static constexpr size_t kSlots = 4096;
  std::array<std::atomic<uint64_t>, kSlots> slots_{};  // (microseconds << 16) | sequence; 0: empty
};

struct PublishCounters {
  std::atomic<uint64_t> video_packets{0};
  std::atomic<uint64_t> video_bytes{0};  // RTP payload bytes, headers not included
  std::atomic<uint64_t> audio_packets{0};
  std::atomic<uint64_t> audio_bytes{0};
  std::atomic<uint64_t> keyframe_requests{0};  // PLI and FIR packets seen
  // Used as it is when a holder failed with the lock held.
  base::Guarded<ReceiverReportSnapshot> report_snapshot;
  base::Guarded<PathFeedbackSnapshot> path_snapshot;
  SentTimes video_sent;
};

using SharedPublishCounters = std::shared_ptr<PublishCounters>;
inline SharedPublishCounters make_publish_counters() { return std::make_shared<PublishCounters>(); }

// Copies the snapshot out under its lock (poisoned or not).
ReceiverReportSnapshot receiver_report_snapshot(PublishCounters& counters);

// Copies the path snapshot out under its lock (poisoned or not).
PathFeedbackSnapshot path_feedback_snapshot(PublishCounters& counters);

// Raised by the RTCP task on a picture-loss indication or full intra request; read and
// cleared by the frame loop once it has forced a keyframe.
class KeyframeRequestFlag {
 public:
  void raise() { requested_.store(true, std::memory_order_release); }
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Clears the flag; true when it was raised.
  bool take() { return requested_.exchange(false, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> requested_{false};
};

using SharedKeyframeFlag = std::shared_ptr<KeyframeRequestFlag>;
inline SharedKeyframeFlag make_keyframe_flag() { return std::make_shared<KeyframeRequestFlag>(); }

}  // namespace tamarin
