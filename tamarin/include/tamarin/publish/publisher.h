#pragma once
// The sending side of WebRTC for one stream session: a peer connection that knows one
// H.264 format and one Opus format, with NACK, PLI and transport-wide feedback, the
// transport-wide sequence header extension, the stack's interceptors, and the two
// static RTP tracks the session writes its own packets into.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "rtc/peer_connection.h"
#include "rtc/runtime.h"

namespace tamarin {

inline constexpr const char* kH264MimeType = "video/H264";
inline constexpr const char* kOpusMimeType = "audio/opus";
inline constexpr const char* kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr const char* kOpusFmtp = "minptime=10;useinbandfec=1;stereo=1";
inline constexpr uint8_t kH264PayloadType = 102;
inline constexpr uint8_t kOpusPayloadType = 111;
inline constexpr const char* kVideoTrackId = "game-video";
inline constexpr const char* kAudioTrackId = "game-audio";
inline constexpr const char* kStreamId = "tamarin";

struct Publisher {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::StaticRtpTrack> video_track;
  std::shared_ptr<rtc::StaticRtpTrack> audio_track;
};

// The capabilities of the codec table (and of the tracks): empty feedback lists.
rtc::CodecCapability h264_capability();
rtc::CodecCapability opus_capability();

// Builds the connection and its tracks; the stack's error passes back unchanged.
// Runs on the session's runtime (the connection's background tasks start there).
// `settings` stays at the stack's defaults in the program; tests name their addresses.
asio::awaitable<base::Result<Publisher>> build_publisher(rtc::Settings settings = {});

// Runs build_publisher to completion on `runtime`; the caller (the stream thread)
// blocks meanwhile.
base::Result<Publisher> build_publisher_step(rtc::Runtime& runtime, rtc::Settings settings = {});

}  // namespace tamarin
