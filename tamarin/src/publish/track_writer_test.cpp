/*
 * Drives the video and audio writers with made-up units and looks at the packets that come out.
 * The fixture replaces each writer's outlet with a recorder that parses and keeps every packet and
 * can fail at a chosen one. The tests then compare timestamps, sequence numbers, markers and
 * counters with values worked out from the capture times. Others put a relay in front of the wire,
 * listen to the capture notes, run a write as a coroutine and write to a track that is not bound
 * to a connection.
 */
#include "tamarin/publish/track_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "tamarin/publish/publisher.h"

namespace tamarin {
namespace {

using Bytes = std::vector<uint8_t>;

// An access unit of one slice NAL unit of `size` bytes.
Bytes slice(size_t size) {
  // The start code comes first and is not part of `size`; the NAL header 0x41 is. The filler runs
  // from 1 to 200 and is never zero, so no second start code can appear inside the slice.
  Bytes b = {0, 0, 0, 1, 0x41};
  for (size_t i = 1; i < size; ++i) b.push_back(static_cast<uint8_t>(1 + i % 200));
  return b;
}

// Takes each unit's batch as the track would, packet by packet, up to the one that
// fails.
struct Outlet {
  std::vector<rtc::RtpPacket> written;
  int fail_at = 0;  // 1-based index (over all units) of the packet whose write fails; 0 = none
  int batches = 0;
  PacketOutlet fn() {
    // The function keeps a pointer to this object, so the Outlet must outlive the writer that
    // calls it and must not be moved.
    return [this](rtc::RtpBatch& batch) -> rtc::RtpBatchWrite {
      ++batches;
      for (size_t i = 0; i < batch.size(); ++i) {
        auto p = rtc::RtpPacket::parse(batch.packet(i));
        EXPECT_TRUE(p.ok());
        written.push_back(*p);
        // The failing packet is already in `written`, while the returned index counts just those
        // before it in the batch. With fail_at 3 in the first batch, three packets are recorded
        // and 2 is returned, to which count_written adds the failing one.
        if (fail_at != 0 && static_cast<int>(written.size()) == fail_at) return {i, base::Error("the track is closed")};
      }
      return {batch.size(), {}};
    };
  }
};

class TrackWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    counters = make_publish_counters();
    flag = make_keyframe_flag();
    video = make_video_writer(std::make_shared<rtc::StaticRtpTrack>(h264_capability(), kVideoTrackId, kStreamId),
                              0x11111111, flag, counters);
    // Replaces the outlet that leads to the track, so packets end up in the recorder. The
    // packetizer, the clock and the counters stay as make_video_writer set them.
    video.outlet = video_out.fn();
    audio = make_audio_writer(std::make_shared<rtc::StaticRtpTrack>(opus_capability(), kAudioTrackId, kStreamId),
                              0x22222222, counters);
    audio.outlet = audio_out.fn();
  }
  SharedPublishCounters counters;
  SharedKeyframeFlag flag;
  RtpTrackWriter video, audio;
  Outlet video_out, audio_out;
};

TEST_F(TrackWriterTest, VideoTimestampsFollowCaptureTime) {
  uint32_t start = video.packetizer->timestamp();
  for (int64_t us : {0, 33'333, 66'667, 66'667}) ASSERT_TRUE(write_video_frame_now(video, slice(100), us).ok());
  ASSERT_EQ(video_out.written.size(), 4u);
  EXPECT_EQ(video_out.written[0].header.timestamp, start) << "the first unit goes out with the start value";
  // 33,333 us at 90 kHz is 2,999.97 ticks, cut to 2,999. The next unit at 66,667 us is tick 6,000,
  // measured from the start and not by adding rounded steps, so the error does not build up.
  EXPECT_EQ(video_out.written[1].header.timestamp, start + 2'999);
  EXPECT_EQ(video_out.written[2].header.timestamp, start + 6'000);
  EXPECT_EQ(video_out.written[3].header.timestamp, start + 6'000) << "same capture time, same timestamp";
  for (const auto& p : video_out.written) {
    EXPECT_EQ(p.header.payload_type, kH264PayloadType);
    EXPECT_EQ(p.header.ssrc, 0x11111111u);
    // Each of these units fits in one packet, which is therefore also the last packet of its unit
    // and carries the marker.
    EXPECT_TRUE(p.header.marker);
  }
}

TEST_F(TrackWriterTest, CountsPacketsAndPayloadBytes) {
  ASSERT_TRUE(write_video_frame_now(video, slice(3000), 0).ok());
  ASSERT_EQ(video_out.written.size(), 3u);
  EXPECT_EQ(video_out.batches, 1) << "one unit, one write";
  for (size_t i = 1; i < 3; ++i)
    EXPECT_EQ(video_out.written[i].header.sequence, static_cast<uint16_t>(video_out.written[0].header.sequence + i));
  size_t payload = 0;
  for (const auto& p : video_out.written) payload += p.payload.size();
  EXPECT_EQ(counters->video_packets.load(), 3u);
  EXPECT_EQ(counters->video_bytes.load(), payload);
  EXPECT_EQ(counters->audio_packets.load(), 0u);
  // The marker ends an access unit, so of the three packets the last one has it and the first does
  // not.
  EXPECT_TRUE(video_out.written[2].header.marker);
  EXPECT_FALSE(video_out.written[0].header.marker);
  // The keyframe flag is the frame loop's business: writing leaves it alone.
  EXPECT_FALSE(flag->requested());
}

TEST_F(TrackWriterTest, AFailedWriteCountsTheFailingPacketAndDropsTheRest) {
  // A slice of 3000 bytes already makes three packets, so one of 6000 has more behind the third
  // that must be dropped.
  video_out.fail_at = 3;
  auto s = write_video_frame_now(video, slice(6000), 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "the track is closed");
  EXPECT_EQ(video_out.written.size(), 3u);
  EXPECT_EQ(counters->video_packets.load(), 3u);
  size_t payload = 0;
  for (const auto& p : video_out.written) payload += p.payload.size();
  EXPECT_EQ(counters->video_bytes.load(), payload) << "the failing packet's bytes count, the rest do not";
  // The writer stays usable, and its sequence numbers go on after the dropped ones.
  const uint16_t after = video.packetizer->next_sequence();
  video_out.fail_at = 0;
  EXPECT_TRUE(write_video_frame_now(video, slice(10), 33'333).ok());
  EXPECT_EQ(counters->video_packets.load(), 4u);
  EXPECT_EQ(video_out.written.back().header.sequence, after);
}

// With a relay in front of the wire (the pacer), the writer counts nothing: the
// packets count when the relay's wire writes them, and the unit's time goes along.
TEST_F(TrackWriterTest, BehindARelayPacketsCountWhenTheWireWritesThem) {
  std::vector<std::unique_ptr<rtc::RtpBatch>> held;
  SendBy seen;
  video.relay = [&](rtc::RtpBatch& batch, SendBy send_by) -> rtc::RtpBatchWrite {
    seen = send_by;
    // The relay has to copy what it wants to keep, because the writer clears and refills the same
    // batch for the next unit.
    auto copy = std::make_unique<rtc::RtpBatch>(rtc::kDefaultMtu);
    for (size_t i = 0; i < batch.size(); ++i) {
      auto p = batch.packet(i);
      const size_t payload = batch.payload_size(i);
      // Splits each packet at its payload size, so that the copy reports the same payload_size per
      // packet and counts the same bytes later.
      EXPECT_TRUE(copy->append(p.first(p.size() - payload), {}, p.last(payload)).ok());
    }
    held.push_back(std::move(copy));
    return {batch.size(), {}};
  };
  const auto by = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  ASSERT_TRUE(write_video_frame_now(video, slice(3000), 0, by).ok());
  EXPECT_EQ(seen, SendBy(by));
  EXPECT_EQ(counters->video_packets.load(), 0u) << "handed on, not yet written";
  ASSERT_EQ(held.size(), 1u);
  // The recorder is still empty, as the relay took the batch and the writer's own outlet was never
  // called. The failure therefore falls on the second packet of the held batch.
  video_out.fail_at = 2;
  auto wire = counted_outlet(video_out.fn(), counters, true);
  auto written = wire(*held[0]);
  EXPECT_FALSE(written.status.ok());
  EXPECT_EQ(counters->video_packets.load(), 2u) << "the packet written and the one that failed";
  EXPECT_EQ(counters->video_bytes.load(), held[0]->payload_size(0) + held[0]->payload_size(1));
  EXPECT_EQ(counters->audio_packets.load(), 0u);
}

TEST_F(TrackWriterTest, AUnitWithoutPacketsSucceedsAndCountsNothing) {
  // An access unit delimiter, NAL type 9. The payloader sends nothing for it, so the batch stays
  // empty and write_frame returns success before anything is noted or handed on.
  Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  EXPECT_TRUE(write_video_frame_now(video, aud, 0).ok());
  EXPECT_TRUE(video_out.written.empty());
  EXPECT_EQ(counters->video_packets.load(), 0u);
  EXPECT_TRUE(write_audio_frame_now(audio, Bytes{}, 0).ok());
  EXPECT_EQ(counters->audio_packets.load(), 0u);
}

TEST_F(TrackWriterTest, AudioPacketsAre960TicksApartAndEachCarriesTheMarker) {
  uint32_t start = audio.packetizer->timestamp();
  // The first capture time is a whole second, yet the first packet keeps the start value, because
  // the first unit has nothing to be measured from. After that 20 ms at 48 kHz is 960 ticks.
  for (int64_t us : {1'000'000, 1'020'000, 1'040'000})
    ASSERT_TRUE(write_audio_frame_now(audio, Bytes(120, 0xFC), us).ok());
  ASSERT_EQ(audio_out.written.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(audio_out.written[i].header.timestamp, start + 960 * i);
    EXPECT_TRUE(audio_out.written[i].header.marker);
    EXPECT_EQ(audio_out.written[i].header.payload_type, kOpusPayloadType);
  }
  EXPECT_EQ(counters->audio_packets.load(), 3u);
  // Three payloads of 120 bytes. Opus frames go out unsplit, and the RTP headers are not counted.
  EXPECT_EQ(counters->audio_bytes.load(), 360u);
}

// Each unit says when it was captured, with the RTP timestamp its packets carry;
// nothing before the capture origin is known, and nothing for a unit without packets.
TEST_F(TrackWriterTest, NotesEachUnitsCaptureInstantWithItsTimestamp) {
  std::vector<std::pair<uint32_t, base::Instant>> noted;
  audio.capture_note = [&](uint32_t ts, base::Instant at) { noted.emplace_back(ts, at); };
  ASSERT_TRUE(write_audio_frame_now(audio, Bytes(50, 1), 0).ok());
  EXPECT_TRUE(noted.empty()) << "no origin yet";
  const base::Instant origin = base::Instant(std::chrono::seconds(100));
  audio.capture_origin = origin;
  ASSERT_TRUE(write_audio_frame_now(audio, Bytes(50, 1), 20'000).ok());
  // The empty unit at 40 ms moves the clock but must not be noted. The second note therefore
  // belongs to the unit at 60 ms, the third packet written, since the first went out before the
  // origin was set.
  ASSERT_TRUE(write_audio_frame_now(audio, Bytes{}, 40'000).ok());
  ASSERT_TRUE(write_audio_frame_now(audio, Bytes(50, 1), 60'000).ok());
  ASSERT_EQ(noted.size(), 2u);
  ASSERT_EQ(audio_out.written.size(), 3u);
  EXPECT_EQ(noted[0].first, audio_out.written[1].header.timestamp);
  EXPECT_EQ(noted[0].second, origin + std::chrono::milliseconds(20));
  EXPECT_EQ(noted[1].first, audio_out.written[2].header.timestamp);
  EXPECT_EQ(noted[1].second, origin + std::chrono::milliseconds(60));
}

TEST_F(TrackWriterTest, APacketizingFailureCountsNothingButMovesTheClock) {
  uint32_t start = audio.packetizer->timestamp();
  ASSERT_TRUE(write_audio_frame_now(audio, Bytes(100, 1), 0).ok());
  auto s = write_audio_frame_now(audio, Bytes(1300, 1), 20'000);  // cannot go in one packet
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(counters->audio_packets.load(), 1u);
  ASSERT_TRUE(write_audio_frame_now(audio, Bytes(100, 1), 40'000).ok());
  // The failed unit adds 960 ticks at 20 ms and the last one another 960 at 40 ms, which makes
  // 1,920. The time axis has no hole even though no packet was sent for the failed unit.
  EXPECT_EQ(audio_out.written.back().header.timestamp, start + 1'920) << "measured from the failed unit's time";
}

TEST_F(TrackWriterTest, RunsAsAnOperationOnTheRuntime) {
  auto rt = rtc::Runtime::create(2);
  ASSERT_TRUE(rt.ok());
  // Held in a variable because the coroutine keeps a view of these bytes, which must last until
  // block_on returns.
  Bytes unit = slice(500);
  auto s = (*rt)->block_on(write_video_frame(video, unit, 0));
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(counters->video_packets.load(), 1u);
  (*rt)->shutdown();
}

// Keeps the real track outlet, unlike the fixture. With no connection behind the track the write
// still succeeds, so the packet counts as written although it goes nowhere.
TEST(TrackWriterOnTrack, AnUnboundTrackTakesPacketsWithoutSending) {
  auto counters = make_publish_counters();
  auto track = std::make_shared<rtc::StaticRtpTrack>(h264_capability(), kVideoTrackId, kStreamId);
  auto w = make_video_writer(track, 1, make_keyframe_flag(), counters);
  EXPECT_EQ(w.track, track);
  EXPECT_TRUE(write_video_frame_now(w, slice(100), 0).ok());
  EXPECT_EQ(counters->video_packets.load(), 1u);
}

}  // namespace
}  // namespace tamarin
