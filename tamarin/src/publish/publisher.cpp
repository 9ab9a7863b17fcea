/*
 * Builds the sending side of a connection: a media engine with one video and one audio codec, the
 * interceptors for retransmission, reports and transport-wide feedback, and the two local tracks.
 * Codecs, feedback and interceptors are collected first and then moved into the API object that
 * creates the connection. The first registration that fails ends the build with its error, and no
 * connection is made. The tracks are returned beside the connection without being added to it.
 */
#include "tamarin/publish/publisher.h"

#include "rtc/interceptor.h"

namespace tamarin {

rtc::CodecCapability h264_capability() { return rtc::CodecCapability{kH264MimeType, 90'000, 0, kH264Fmtp, {}}; }

rtc::CodecCapability opus_capability() { return rtc::CodecCapability{kOpusMimeType, 48'000, 2, kOpusFmtp, {}}; }

asio::awaitable<base::Result<Publisher>> build_publisher(rtc::Settings settings) {
  using rtc::MediaKind;
  rtc::MediaEngine media;
  if (auto s = media.register_codec(rtc::CodecParameters{h264_capability(), kH264PayloadType}, MediaKind::video); !s)
    co_return s.error();
  if (auto s = media.register_codec(rtc::CodecParameters{opus_capability(), kOpusPayloadType}, MediaKind::audio); !s)
    co_return s.error();

  rtc::InterceptorRegistry registry;
  media.register_feedback(rtc::RtcpFeedback{"nack", ""}, MediaKind::video);
  media.register_feedback(rtc::RtcpFeedback{"nack", "pli"}, MediaKind::video);
  registry.add(rtc::nack_responder_factory());
  registry.add(rtc::nack_generator_factory());

  // One report builder, twice: receiver reports first, then sender reports.
  registry.add(rtc::receiver_report_factory());
  registry.add(rtc::sender_report_factory());

  media.register_feedback(rtc::RtcpFeedback{"transport-cc", ""}, MediaKind::video);
  if (auto s = media.register_header_extension(rtc::kTransportWideCcUri, MediaKind::video); !s) co_return s.error();
  media.register_feedback(rtc::RtcpFeedback{"transport-cc", ""}, MediaKind::audio);
  if (auto s = media.register_header_extension(rtc::kTransportWideCcUri, MediaKind::audio); !s) co_return s.error();
  registry.add(rtc::transport_feedback_factory());

  // Everything must be registered by now: the engine, the registry and the settings are moved away
  // here, and the connection is created from what they hold.
  rtc::Api api(std::move(media), std::move(registry), std::move(settings));
  auto pc = api.new_peer_connection(rtc::Configuration{});
  if (!pc.ok()) co_return pc.error();

  Publisher out;
  out.pc = std::move(*pc);
  out.video_track = std::make_shared<rtc::StaticRtpTrack>(h264_capability(), kVideoTrackId, kStreamId);
  out.audio_track = std::make_shared<rtc::StaticRtpTrack>(opus_capability(), kAudioTrackId, kStreamId);
  co_return out;
}

base::Result<Publisher> build_publisher_step(rtc::Runtime& runtime, rtc::Settings settings) {
  // Blocks the calling thread until the build is done, so it must not be called from one of this
  // runtime's own workers, where block_on is refused.
  return runtime.block_on(build_publisher(std::move(settings)));
}

}  // namespace tamarin
