/*
 * Builds the SDP offers of a peer connection and applies the answers. Both kinds of offer first
 * add their transceivers and then go through offer_sdp(), which waits for ICE gathering so that
 * the text can be sent in one piece. An error at any step ends the coroutine and is handed to the
 * caller. The functions ending in _step run the same coroutines to completion on a runtime, for
 * callers that are not coroutines themselves.
 */
#include "tamarin/publish/offer.h"

namespace tamarin {

// Whole seconds are written as such: 1000 gives "1 second", 5000 gives "5 seconds", and 1500 stays
// "1500 ms".
std::string gathering_timeout_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  std::string span =
      (ms % 1000 == 0) ? std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds") : std::to_string(ms) + " ms";
  return "ICE gathering did not finish within " + span;
}

asio::awaitable<base::Result<std::string>> offer_sdp(SharedPeerConnection pc,
                                                     std::chrono::milliseconds gathering_limit) {
  auto offer = pc->create_offer();
  if (!offer.ok()) co_return offer.error();
  // Obtained before the local description is set, so completion cannot be missed.
  rtc::GatheringComplete gathered = pc->gathering_complete_promise();
  if (auto s = pc->set_local_description(std::move(*offer)); !s) co_return s.error();
  bool done = co_await gathered.wait(gathering_limit);
  if (!done) co_return base::Error(gathering_timeout_text(gathering_limit));
  // Read back after gathering rather than taken from the offer made above, because the candidates
  // found meanwhile are in the local description.
  auto local = pc->local_description();
  // A missing description is returned as an empty string, not as an error, so callers have to
  // check for it.
  if (!local) co_return std::string();
  co_return local->sdp();
}

asio::awaitable<base::Result<std::string>> create_session_offer(SharedPeerConnection pc,
                                                                std::chrono::milliseconds gathering_limit) {
  // An offer describes just the media that has a transceiver, so this must come before
  // offer_sdp().
  auto t = pc->add_transceiver_from_kind(rtc::MediaKind::audio, rtc::TransceiverInit{rtc::Direction::recvonly, {}});
  if (!t.ok()) co_return t.error();
  co_return co_await offer_sdp(std::move(pc), gathering_limit);
}

asio::awaitable<base::Status> apply_answer(SharedPeerConnection pc, std::string answer_sdp) {
  auto answer = rtc::SessionDescription::answer(std::string(answer_sdp));
  if (!answer.ok()) co_return answer.error();
  co_return pc->set_remote_description(std::move(*answer));
}

asio::awaitable<base::Result<PublishOffer>> create_tracks_offer(SharedPeerConnection pc,
                                                                std::shared_ptr<rtc::StaticRtpTrack> video_track,
                                                                std::shared_ptr<rtc::StaticRtpTrack> audio_track,
                                                                std::chrono::milliseconds gathering_limit) {
  // Video is added before audio, which sets the order of the media sections in the offer.
  auto video =
      pc->add_transceiver_from_track(std::move(video_track), rtc::TransceiverInit{rtc::Direction::sendonly, {}});
  if (!video.ok()) co_return video.error();
  auto audio =
      pc->add_transceiver_from_track(std::move(audio_track), rtc::TransceiverInit{rtc::Direction::sendonly, {}});
  if (!audio.ok()) co_return audio.error();
  auto sdp = co_await offer_sdp(pc, gathering_limit);
  if (!sdp.ok()) co_return sdp.error();
  PublishOffer out;
  out.sdp = std::move(*sdp);
  // The mids are read this late because a transceiver gets its mid when the local description is
  // set, inside offer_sdp().
  out.video_mid = (*video)->mid();
  out.audio_mid = (*audio)->mid();
  out.video_sender = (*video)->sender();
  co_return out;
}

// Blocks the calling thread until the offer is ready or the gathering limit has passed.
base::Result<std::string> create_session_offer_step(rtc::Runtime& runtime, SharedPeerConnection pc,
                                                    std::chrono::milliseconds gathering_limit) {
  return runtime.block_on(create_session_offer(std::move(pc), gathering_limit));
}

base::Status apply_answer_step(rtc::Runtime& runtime, SharedPeerConnection pc, const std::string& answer_sdp) {
  return runtime.block_on(apply_answer(std::move(pc), answer_sdp));
}

base::Result<PublishOffer> create_tracks_offer_step(rtc::Runtime& runtime, SharedPeerConnection pc,
                                                    std::shared_ptr<rtc::StaticRtpTrack> video_track,
                                                    std::shared_ptr<rtc::StaticRtpTrack> audio_track,
                                                    std::chrono::milliseconds gathering_limit) {
  return runtime.block_on(
      create_tracks_offer(std::move(pc), std::move(video_track), std::move(audio_track), gathering_limit));
}

base::Status apply_tracks_answer_step(rtc::Runtime& runtime, SharedPeerConnection pc, const std::string& answer_sdp) {
  return runtime.block_on(apply_answer(std::move(pc), answer_sdp));
}

}  // namespace tamarin
