/*
 * Publishes the stream in two offer and answer rounds over one connection. The first offer goes
 * out in the create request, and its answer must be applied before the tracks are offered; the
 * second goes out in the publish request with the mids of both transceivers. Writers and the RTCP
 * task come last, sharing the counters and keyframe flag made near the start. A failed step logs
 * its reason and returns false, except the RTCP task, which throws.
 */
#include "tamarin/src/session/session_steps.h"

#include <stdexcept>

namespace tamarin::session::steps {

namespace {

// Nullopt covers both a failed request and a reply without a string at answer.sdp; callers check
// the reply's ok() to log which it was.
std::optional<std::string> answer_sdp(const base::Result<Json>& reply) {
  if (!reply.ok() || !reply->is_object()) return std::nullopt;
  auto a = reply->find("answer");
  if (a == reply->end() || !a->is_object()) return std::nullopt;
  auto sdp = a->find("sdp");
  if (sdp == a->end() || !sdp->is_string()) return std::nullopt;
  return sdp->get<std::string>();
}

std::string text_at(const Json& reply, const char* key) {
  if (!reply.is_object()) return {};
  auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool Session::negotiate() {
  stack_ = sv_.publishing ? sv_.publishing() : webrtc_publish_stack(sv_.rtc_settings);
  if (auto s = stack_->start_runtime(); !s.ok()) {
    log("  no runtime: " + s.error().message);
    return false;
  }
  counters_ = make_publish_counters();
  keyframe_flag_ = make_keyframe_flag();
  if (auto s = stack_->build_publisher(); !s.ok()) {
    log("  could not build a connection: " + s.error().message);
    return false;
  }
  link_ = std::make_shared<LinkState>();
  {
    // The callback captures its own copies of the link state and log sink, not `this`, so it does
    // not depend on the Session's lifetime. It is registered before the first offer, ahead of any
    // answer that could start the connection.
    auto link = link_;
    LogSink log = log_;
    stack_->on_connection_state([link, log](PeerState s) {
      on_link_state(
          *link, [&log](std::string l) { log(std::move(l)); }, s);
    });
  }
  auto first = stack_->session_offer();
  if (!first.ok()) {
    log("  could not describe the connection");
    return false;
  }
  auto created = post_(client_, create_body(redemption_.lease, *first));
  auto answer = answer_sdp(created);
  if (!answer) {
    log("  the server refused the session: " +
        (created.ok() ? std::string("the SFU created a session and answered with nothing") : created.error().message));
    return false;
  }
  if (auto s = stack_->apply_answer(*answer); !s.ok()) {
    log("  the answer would not apply: " + s.error().message);
    return false;
  }
  auto second = stack_->tracks_offer();
  if (!second.ok()) {
    log("  could not add the tracks");
    return false;
  }
  // The publish body names each track by its mid, so both must be known before the request.
  if (!second->video_mid || !second->audio_mid) {
    log("  the transceivers have no mids, so there is nothing to publish");
    return false;
  }
  auto published = post_(client_, publish_body(redemption_.lease, second->sdp, *second->video_mid, *second->audio_mid));
  auto answer2 = answer_sdp(published);
  if (!answer2) {
    log("  the server refused the tracks: " + (published.ok()
                                                   ? std::string("the SFU took the tracks and answered with nothing")
                                                   : published.error().message));
    return false;
  }
  // A set answer2 means published holds an object, so dereferencing it is valid here. A missing
  // track name becomes an empty string and affects only the log line.
  std::string video_track = text_at(*published, "videoTrack");
  std::string audio_track = text_at(*published, "audioTrack");
  if (auto s = stack_->apply_tracks_answer(*answer2); !s.ok()) {
    log("  the second answer would not apply: " + s.error().message);
    return false;
  }
  log("  tracks  : " + site_text(video_track) + " / " + site_text(audio_track));

  auto [video_ssrc, audio_ssrc] = random_ssrc_pair();
  stack_->make_writers(video_ssrc, audio_ssrc, keyframe_flag_, counters_);
  if (auto s = stack_->spawn_rtcp_task(counters_, keyframe_flag_); !s.ok())
    throw std::runtime_error("the RTCP task could not be started: " + s.error().message);
  return true;
}

}  // namespace tamarin::session::steps
