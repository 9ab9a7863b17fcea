/*
 * Turns encoded video and audio units into RTP packets and hands them on, one batch per unit. A
 * unit's capture time first moves the RTP clock, then the unit is packetized, its capture instant
 * and hand-on time are noted, and the batch goes either to a relay or straight to the outlet.
 * Packets are counted where they reach the wire: here when there is no relay, otherwise in
 * counted_outlet, which wraps the relay's own wire.
 */
#include "tamarin/publish/track_writer.h"

#include <algorithm>

#include "tamarin/publish/publisher.h"

namespace tamarin {
namespace {

PacketOutlet track_outlet(const std::shared_ptr<rtc::StaticRtpTrack>& track) {
  // The lambda holds a shared pointer of its own, so the track lives as long as the outlet does.
  return [track](rtc::RtpBatch& batch) { return track->write_rtp(batch); };
}

CaptureNote track_capture_note(const std::shared_ptr<rtc::StaticRtpTrack>& track) {
  return [track](uint32_t rtp_timestamp, base::Instant captured) { track->note_capture(rtp_timestamp, captured); };
}

// Counted as a write one by one counts: the packets written, and the one that
// failed; those after a failure are dropped uncounted.
void count_written(const rtc::RtpBatch& batch, const rtc::RtpBatchWrite& written, std::atomic<uint64_t>& packets,
                   std::atomic<uint64_t>& payload_bytes) {
  // On failure written.written is the number of packets that went out, and one is added for the
  // packet that failed. With five packets and a failure at index 2, that is 2 + 1 = 3. The minimum
  // keeps the loop inside the batch if a failure is reported after the last packet.
  const size_t counted = written.status.ok() ? batch.size() : std::min(written.written + 1, batch.size());
  uint64_t payload = 0;
  for (size_t i = 0; i < counted; ++i) payload += batch.payload_size(i);
  packets.fetch_add(counted);
  payload_bytes.fetch_add(payload);
}

// Notes when each packet of the batch is handed on: to the pacer when there is one,
// so that a report's path delay holds what the pacer kept too.
void note_handed(const rtc::RtpBatch& batch, SentTimes& sent) {
  const auto now = SentTimes::Clock::now();
  for (size_t i = 0; i < batch.size(); ++i) {
    auto p = batch.packet(i);
    // Bytes 2 and 3 of an RTP header hold the sequence number, high byte first. A packet too short
    // to have them is skipped. The whole batch shares one instant.
    if (p.size() >= 4) sent.note(static_cast<uint16_t>((p[2] << 8) | p[3]), now);
  }
}

base::Status write_frame(RtpTrackWriter& w, std::span<const uint8_t> bytes, int64_t us, SendBy send_by,
                         std::atomic<uint64_t>& packets, std::atomic<uint64_t>& payload_bytes, SentTimes* sent) {
  // The clock moves before packetizing, so a unit that then fails or gives no packets still shifts
  // the timestamp, and the next unit is measured from it.
  uint32_t n = advance_rtp_clock(w.clock, us);
  if (n != 0) w.packetizer->skip(n);
  w.batch.clear();
  // The 0 tells the packetizer not to advance the timestamp for this unit; skip() alone moves it.
  // That is why timestamp() below still reads the value these packets carry.
  if (auto s = w.packetizer->packetize_into(bytes, 0, w.batch); !s) return s.error();
  if (w.batch.empty()) return {};
  // Said before the packets leave: a pacer may hold them, and the mapping of RTP
  // time to the capture clock holds whenever they go.
  if (w.capture_note && w.capture_origin)
    w.capture_note(w.packetizer->timestamp(), *w.capture_origin + std::chrono::microseconds(us));
  // Noted before the hand-on, so the entry exists by the time a report about these packets can
  // come back.
  if (sent) note_handed(w.batch, *sent);
  // Counting here as well would count each packet twice, since the relay's wire does it later.
  if (w.relay) return w.relay(w.batch, send_by).status;
  auto written = w.outlet(w.batch);
  count_written(w.batch, written, packets, payload_bytes);
  return written.status;
}

}  // namespace

// Meant for the wire behind a relay. The flag picks the video or the audio counters, and the
// wire's result is passed back untouched.
PacketOutlet counted_outlet(PacketOutlet wire, SharedPublishCounters counters, bool video) {
  return [wire = std::move(wire), counters = std::move(counters), video](rtc::RtpBatch& batch) {
    auto written = wire(batch);
    count_written(batch, written, video ? counters->video_packets : counters->audio_packets,
                  video ? counters->video_bytes : counters->audio_bytes);
    return written;
  };
}

RtpTrackWriter make_video_writer(std::shared_ptr<rtc::StaticRtpTrack> track, uint32_t ssrc,
                                 SharedKeyframeFlag keyframe_flag, SharedPublishCounters counters) {
  RtpTrackWriter w;
  w.clock = RtpClock{std::nullopt, kVideoClockRate};
  w.packetizer = std::make_unique<rtc::Packetizer>(rtc::kDefaultMtu, kH264PayloadType, ssrc,
                                                   std::make_unique<rtc::H264Payloader>(), kVideoClockRate);
  // The outlet and the capture note copy the track pointer, so both must be made before the move
  // into w.track leaves it empty.
  w.outlet = track_outlet(track);
  w.capture_note = track_capture_note(track);
  w.track = std::move(track);
  w.keyframe_flag = std::move(keyframe_flag);
  w.counters = std::move(counters);
  return w;
}

RtpTrackWriter make_audio_writer(std::shared_ptr<rtc::StaticRtpTrack> track, uint32_t ssrc,
                                 SharedPublishCounters counters) {
  RtpTrackWriter w;
  w.clock = RtpClock{std::nullopt, kAudioClockRate};
  w.packetizer = std::make_unique<rtc::Packetizer>(rtc::kDefaultMtu, kOpusPayloadType, ssrc,
                                                   std::make_unique<rtc::OpusPayloader>(), kAudioClockRate);
  w.outlet = track_outlet(track);
  w.capture_note = track_capture_note(track);
  w.track = std::move(track);
  w.counters = std::move(counters);
  return w;
}

base::Status write_video_frame_now(RtpTrackWriter& w, std::span<const uint8_t> bytes, int64_t us, SendBy send_by) {
  return write_frame(w, bytes, us, send_by, w.counters->video_packets, w.counters->video_bytes,
                     &w.counters->video_sent);
}

base::Status write_audio_frame_now(RtpTrackWriter& w, std::span<const uint8_t> bytes, int64_t us) {
  // Audio has no send-by time, and its hand-on times are not noted because path delay is read from
  // video reports.
  return write_frame(w, bytes, us, std::nullopt, w.counters->audio_packets, w.counters->audio_bytes, nullptr);
}

// The writer and the bytes are taken by reference and read when the coroutine runs, so both must
// stay alive until it has been awaited.
asio::awaitable<base::Status> write_video_frame(RtpTrackWriter& w, std::span<const uint8_t> bytes, int64_t us,
                                                SendBy send_by) {
  co_return write_video_frame_now(w, bytes, us, send_by);
}

asio::awaitable<base::Status> write_audio_frame(RtpTrackWriter& w, std::span<const uint8_t> bytes, int64_t us) {
  co_return write_audio_frame_now(w, bytes, us);
}

}  // namespace tamarin
