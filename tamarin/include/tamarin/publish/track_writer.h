#pragma once
// Track writers: one encoded unit (an H.264 access unit or one Opus packet) in, RTP
// packets for a 1200-byte MTU out, with timestamps that follow capture time, counted
// in the session's PublishCounters and written to the track in order. The packets
// are written straight from the unit into the writer's batch (the unit's bytes are
// copied once) and go to the track in one batched write, which protects them in
// place and sends them together.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/result.h"
#include "rtc/packetizer.h"
#include "rtc/peer_connection.h"
#include "tamarin/publish/counters.h"
#include "tamarin/publish/outlet.h"
#include "tamarin/publish/rtp_clock.h"

namespace tamarin {

// Where a writer says when each unit was captured: its packets' RTP timestamp and
// the capture instant on the monotonic clock (the track's note_capture, which the
// sender reports take their RTP time from).
using CaptureNote = std::function<void(uint32_t rtp_timestamp, base::Instant captured)>;

// `wire` with each packet counted as it is written: the packets written and the
// one whose write failed, with their payload bytes, into `packets` and `bytes`.
PacketOutlet counted_outlet(PacketOutlet wire, SharedPublishCounters counters, bool video);

struct RtpTrackWriter {
  RtpClock clock;
  std::shared_ptr<rtc::StaticRtpTrack> track;
  std::unique_ptr<rtc::Packetizer> packetizer;
  SharedKeyframeFlag keyframe_flag;  // video only; the write itself never touches it
  SharedPublishCounters counters;
  PacketOutlet outlet;
  CaptureNote capture_note;
  // The instant of capture time 0 on the monotonic clock (the session's capture
  // origin); until it is set no capture instant is noted.
  std::optional<base::Instant> capture_origin;
  // When set, units go through it instead of straight to `outlet`, and the writer
  // counts nothing itself: the relay's wire does (counted_outlet).
  UnitRelay relay;
  rtc::RtpBatch batch{rtc::kDefaultMtu};  // one unit's packets; its room is kept
};

// The video writer: H.264 payloader (no parameter sets held), payload type 102,
// `ssrc`, 90 kHz, random sequence and timestamp starts, 1200-byte packets.
RtpTrackWriter make_video_writer(std::shared_ptr<rtc::StaticRtpTrack> track, uint32_t ssrc,
                                 SharedKeyframeFlag keyframe_flag, SharedPublishCounters counters);
// The audio writer: Opus payloader, payload type 111, `ssrc`, 48 kHz, no keyframe flag.
RtpTrackWriter make_audio_writer(std::shared_ptr<rtc::StaticRtpTrack> track, uint32_t ssrc,
                                 SharedPublishCounters counters);

// One unit captured at `us` microseconds. Fails with the packetizer's error (nothing
// counted or written) or with the first failing write's error (the packets before it
// were sent and counted, the failing one counted, the rest dropped).
// With a relay, the packets count as they reach the wire, and `send_by` goes with
// the unit (what of it is not on the wire by then is dropped).
base::Status write_video_frame_now(RtpTrackWriter& writer, std::span<const uint8_t> bytes, int64_t us,
                                   SendBy send_by = std::nullopt);
base::Status write_audio_frame_now(RtpTrackWriter& writer, std::span<const uint8_t> bytes, int64_t us);

// The same as operations on the session's runtime, run to completion by the caller
// (runtime.block_on): the writer and the bytes are borrowed until then.
asio::awaitable<base::Status> write_video_frame(RtpTrackWriter& writer, std::span<const uint8_t> bytes, int64_t us,
                                                SendBy send_by = std::nullopt);
asio::awaitable<base::Status> write_audio_frame(RtpTrackWriter& writer, std::span<const uint8_t> bytes, int64_t us);

}  // namespace tamarin
