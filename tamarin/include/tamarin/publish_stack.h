#pragma once
// What the session's publishing steps ask of the WebRTC side, one call per step,
// each returning the stack's own error unchanged. The session's implementation
// runs every step to completion on its two-worker runtime; tests script one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "rtc/peer_connection.h"
#include "tamarin/link.h"
#include "tamarin/publish/counters.h"
#include "tamarin/publish/outlet.h"

namespace tamarin::session {

// The video's send path as the frame loop drives it: each access unit goes in
// with the time it must be on the wire by, the bitrate in force, which the pacing
// follows, after every periodic pass, and what of the units reached the wire.
// The stack is one; a test may stand its own in.
class VideoSendPath {
 public:
  virtual ~VideoSendPath() = default;
  // One access unit captured at `us` microseconds, run to completion; with
  // `send_by`, what of it the pacing still holds then is dropped, not sent late.
  virtual base::Status write_video_by(std::span<const uint8_t> bytes, int64_t us,
                                      std::optional<std::chrono::steady_clock::time_point> send_by) = 0;
  // The video's bitrate in force, which its pacing follows (until told, the pacing
  // follows what the encoder hands in).
  virtual void set_video_bitrate(uint32_t /*bps*/) {}
  // The video units that reached the wire whole so far, when the path may hold a
  // unit it accepted and drop it later; absent when every unit written is sent.
  virtual std::optional<UnitsOnWire> video_units_on_wire() { return std::nullopt; }
};

struct TracksOffer {
  std::string sdp;
  std::optional<std::string> video_mid, audio_mid;
};

class PublishStack : public VideoSendPath {
 public:
  virtual ~PublishStack() = default;
  virtual base::Status start_runtime() = 0;
  virtual base::Status build_publisher() = 0;
  // Registered once, right after the publisher is built.
  virtual void on_connection_state(std::function<void(PeerState)> handler) = 0;
  virtual base::Result<std::string> session_offer() = 0;
  virtual base::Status apply_answer(const std::string& sdp) = 0;
  virtual base::Result<TracksOffer> tracks_offer() = 0;
  virtual base::Status apply_tracks_answer(const std::string& sdp) = 0;
  virtual void make_writers(uint32_t video_ssrc, uint32_t audio_ssrc, SharedKeyframeFlag flag,
                            SharedPublishCounters counters) = 0;
  virtual base::Status spawn_rtcp_task(SharedPublishCounters counters, SharedKeyframeFlag flag) = 0;
  // Capture time 0 on the monotonic clock (the session's capture origin), for both
  // writers, before either writes: their sender reports follow the capture clock.
  virtual void set_capture_origin(base::Instant /*origin*/) {}
  // One access unit captured at `us` microseconds, run to completion.
  virtual base::Status write_video(std::span<const uint8_t> bytes, int64_t us) = 0;
  // The same for a unit that must be on the wire by `send_by` or not at all (a
  // stack without pacing sends it whole).
  base::Status write_video_by(std::span<const uint8_t> bytes, int64_t us,
                              std::optional<std::chrono::steady_clock::time_point> /*send_by*/) override {
    return write_video(bytes, us);
  }
  // The peer connection's statistics report, waited for on the runtime; absent when there is none.
  virtual std::optional<rtc::StatsReport> stats() { return std::nullopt; }
  // The audio writer, moved out for the audio thread: each call writes one Opus
  // packet captured at `us` microseconds, run to completion on the runtime.
  // Empty when the stack has none.
  virtual std::function<base::Status(std::span<const uint8_t> bytes, int64_t us)> take_audio_writer() { return {}; }
  // Closes the peer connection and waits for it; the result is ignored.
  virtual void close() = 0;
};

// The real stack on a fresh runtime.
std::unique_ptr<PublishStack> webrtc_publish_stack(rtc::Settings settings = {});

// Two different SSRCs from the system's cryptographic random source, neither 0.
std::pair<uint32_t, uint32_t> random_ssrc_pair();

}  // namespace tamarin::session
