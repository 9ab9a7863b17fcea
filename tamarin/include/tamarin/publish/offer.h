#pragma once
// Offers and answers with the SFU: a first offer with one receive-only audio section,
// then a second that adds the send-only video and audio tracks. Every offer waits
// for ICE gathering, so it carries all its candidates (no trickle).

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "rtc/peer_connection.h"
#include "rtc/runtime.h"

namespace tamarin {

// How long an offer waits for ICE gathering before the step fails.
inline constexpr std::chrono::milliseconds kGatheringLimit{10'000};

// "ICE gathering did not finish within 10 seconds" (the limit as given).
std::string gathering_timeout_text(std::chrono::milliseconds limit);

struct PublishOffer {
  std::string sdp;
  std::optional<std::string> video_mid;
  std::optional<std::string> audio_mid;
  std::shared_ptr<rtc::RtpSender> video_sender;
};

using SharedPeerConnection = std::shared_ptr<rtc::PeerConnection>;

// A complete offer's text: create it, set it as the local description, wait for ICE
// gathering (at most `gathering_limit`), read the local description back. No local
// description gives an empty text.
asio::awaitable<base::Result<std::string>> offer_sdp(SharedPeerConnection pc,
                                                     std::chrono::milliseconds gathering_limit = kGatheringLimit);

// Adds the receive-only audio transceiver, then makes the first offer.
asio::awaitable<base::Result<std::string>> create_session_offer(
    SharedPeerConnection pc, std::chrono::milliseconds gathering_limit = kGatheringLimit);

// Parses `answer_sdp` (a copy) as an answer and sets it as the remote description.
asio::awaitable<base::Status> apply_answer(SharedPeerConnection pc, std::string answer_sdp);

// Adds send-only transceivers for both tracks, makes the second offer and reads both
// mids and the video sender.
asio::awaitable<base::Result<PublishOffer>> create_tracks_offer(
    SharedPeerConnection pc, std::shared_ptr<rtc::StaticRtpTrack> video_track,
    std::shared_ptr<rtc::StaticRtpTrack> audio_track, std::chrono::milliseconds gathering_limit = kGatheringLimit);

// The session's steps: each runs its operation to completion on `runtime`.
base::Result<std::string> create_session_offer_step(rtc::Runtime& runtime, SharedPeerConnection pc,
                                                    std::chrono::milliseconds gathering_limit = kGatheringLimit);
base::Status apply_answer_step(rtc::Runtime& runtime, SharedPeerConnection pc, const std::string& answer_sdp);
base::Result<PublishOffer> create_tracks_offer_step(rtc::Runtime& runtime, SharedPeerConnection pc,
                                                    std::shared_ptr<rtc::StaticRtpTrack> video_track,
                                                    std::shared_ptr<rtc::StaticRtpTrack> audio_track,
                                                    std::chrono::milliseconds gathering_limit = kGatheringLimit);
base::Status apply_tracks_answer_step(rtc::Runtime& runtime, SharedPeerConnection pc, const std::string& answer_sdp);

}  // namespace tamarin
