/*
 * Carries a stream's publishing over one WebRTC peer connection, with the blocking and
 * asynchronous work run on a runtime this stack starts and shuts down. The calls build on each
 * other: the runtime, then the publisher, then the session and tracks offers with their answers,
 * then the writers, and only then the media writes. Most steps dereference what an earlier one
 * stored without checking it, so the order is a precondition. The bitrate, capture origin,
 * statistics and close calls do nothing, or return nothing, when their objects are absent. The
 * factory at the end returns the stack behind its interface, and a helper draws the two stream
 * identifiers.
 */
#include "tamarin/publish_stack.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tamarin/publish/offer.h"
#include "tamarin/publish/publisher.h"
#include "tamarin/publish/track_writer.h"
#include "tamarin/src/publish/path_queue.h"
#include "tamarin/src/publish/sender_task.h"
#include "tamarin/src/publish/video_road.h"
#include "tamarin/src/status/peer_state.h"

namespace tamarin::session {

namespace {

class WebRtcStack final : public PublishStack {
 public:
  explicit WebRtcStack(rtc::Settings settings) : settings_(std::move(settings)) {}
  ~WebRtcStack() override {
    // The writers and the publisher go before the runtime that carries them.
    video_.reset();
    // Drops the stack's own reference. The resend route set on the peer connection holds only a
    // weak one, so it cannot keep the pacer alive.
    pacer_.reset();
    publisher_.reset();
    offer_.reset();
    // Null when start_runtime never ran or failed. Shutdown is explicit because the function from
    // take_audio_writer may still hold a reference, so releasing the pointer alone might not end
    // the runtime.
    if (runtime_) runtime_->shutdown();
  }

  base::Status start_runtime() override {
    auto rt = rtc::Runtime::create(2, "tamarin-rt");
    if (!rt.ok()) return rt.error();
    runtime_ = *rt;
    return {};
  }
  base::Status build_publisher() override {
    auto p = build_publisher_step(*runtime_, settings_);
    if (!p.ok()) return p.error();
    publisher_ = std::make_unique<Publisher>(std::move(*p));
    return {};
  }
  void on_connection_state(std::function<void(PeerState)> handler) override {
    publisher_->pc->on_connection_state_change([handler](rtc::PeerConnectionState s) { handler(peer_state_of(s)); });
  }
  base::Result<std::string> session_offer() override { return create_session_offer_step(*runtime_, publisher_->pc); }
  base::Status apply_answer(const std::string& sdp) override {
    return apply_answer_step(*runtime_, publisher_->pc, sdp);
  }
  base::Result<TracksOffer> tracks_offer() override {
    auto o = create_tracks_offer_step(*runtime_, publisher_->pc, publisher_->video_track, publisher_->audio_track);
    if (!o.ok()) return o.error();
    // Kept beyond this call because spawn_rtcp_task later takes the video sender from it; the
    // caller gets only the SDP and the two mids.
    offer_ = std::make_unique<PublishOffer>(std::move(*o));
    return TracksOffer{offer_->sdp, offer_->video_mid, offer_->audio_mid};
  }
  base::Status apply_tracks_answer(const std::string& sdp) override {
    return apply_tracks_answer_step(*runtime_, publisher_->pc, sdp);
  }
  void make_writers(uint32_t video_ssrc, uint32_t audio_ssrc, SharedKeyframeFlag flag,
                    SharedPublishCounters counters) override {
    // The video leaves paced, so a keyframe does not hit the link as one burst.
    VideoRoad road = wire_video_road(runtime_->io(), *publisher_, video_ssrc, flag, counters);
    // The road is split here: units enter through the writer, while the pacer is kept for the
    // bitrate and for counting units on the wire.
    video_ = std::move(road.writer);
    pacer_ = std::move(road.pacer);
    // Audio goes without a pacer, its writer being built straight on the audio track.
    audio_ = std::make_unique<RtpTrackWriter>(make_audio_writer(publisher_->audio_track, audio_ssrc, counters));
    // The far end's transport-wide feedback becomes the path's snapshot (read on
    // the network thread, one feedback packet at a time).
    publisher_->pc->on_transport_feedback(
        [queue = std::make_shared<PathQueue>(), counters](const std::vector<rtc::PacketFeedback>& results) {
          auto guard = counters->path_snapshot.lock();  // used as it is, poisoned or not
          queue->read(results, std::chrono::steady_clock::now(), *guard);
        });
  }
  // Reaches only writers this stack holds: before make_writers it sets nothing, and after
  // take_audio_writer it no longer reaches the audio, so it belongs between the two.
  void set_capture_origin(base::Instant origin) override {
    if (video_) video_->capture_origin = origin;
    if (audio_) audio_->capture_origin = origin;
  }
  std::optional<UnitsOnWire> video_units_on_wire() override {
    if (!pacer_) return std::nullopt;
    return pacer_->units_on_wire();
  }
  // A bitrate given before make_writers is dropped, not remembered for the pacer made later.
  void set_video_bitrate(uint32_t bps) override {
    if (pacer_) pacer_->set_target_bps(bps);
  }
  base::Status spawn_rtcp_task(SharedPublishCounters counters, SharedKeyframeFlag flag) override {
    // Needs a successful tracks_offer first, since offer_ is null until then.
    return spawn_sender_task(*runtime_, offer_->video_sender, std::move(counters), std::move(flag));
  }
  // The write runs as an operation of the runtime driven from the calling thread:
  // it seldom waits, so handing it to a worker and back would cost more than it.
  base::Status write_video(std::span<const uint8_t> bytes, int64_t us) override {
    return runtime_->run_here(write_video_frame(*video_, bytes, us));
  }
  base::Status write_video_by(std::span<const uint8_t> bytes, int64_t us, SendBy send_by) override {
    return runtime_->run_here(write_video_frame(*video_, bytes, us, send_by));
  }
  std::optional<rtc::StatsReport> stats() override {
    if (!runtime_ || !publisher_) return std::nullopt;
    // The copied pointer shares ownership, so the connection outlives the blocking call.
    auto pc = publisher_->pc;
    auto r = runtime_->block_on([pc] { return pc->get_stats(); });
    if (!r.ok()) return std::nullopt;
    return std::move(*r);
  }
  std::function<base::Status(std::span<const uint8_t>, int64_t)> take_audio_writer() override {
    // Also the answer to a second call, as the first moved the writer out. Callers must test the
    // function for emptiness before using it.
    if (!audio_) return {};
    // The writer goes with the thread; a write after the runtime has stopped fails.
    std::shared_ptr<RtpTrackWriter> writer(std::move(audio_));
    // std::function needs a copyable target, hence the shared writer; copies of the function all
    // write through the same one. Holding the runtime too keeps that object valid after the stack
    // is gone.
    return [rt = runtime_, writer](std::span<const uint8_t> bytes, int64_t us) -> base::Status {
      return rt->run_here(write_audio_frame(*writer, bytes, us));
    };
  }
  void close() override {
    if (!runtime_ || !publisher_) return;
    auto pc = publisher_->pc;
    (void)runtime_->block_on([pc] { return pc->close(); });
  }

 private:
  rtc::Settings settings_;
  std::shared_ptr<rtc::Runtime> runtime_;
  std::unique_ptr<Publisher> publisher_;
  std::unique_ptr<PublishOffer> offer_;
  std::unique_ptr<RtpTrackWriter> video_, audio_;
  std::shared_ptr<Pacer> pacer_;
};

// Draws four bytes from the kernel. An interrupted or short read starts the draw again, and any
// other error throws, so a partly filled value is never returned.
uint32_t random_u32() {
  uint32_t v = 0;
  for (;;) {
    ssize_t n = getrandom(&v, sizeof v, 0);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("no random source: ") + std::strerror(errno));
  }
}

}  // namespace

std::unique_ptr<PublishStack> webrtc_publish_stack(rtc::Settings settings) {
  return std::make_unique<WebRtcStack>(std::move(settings));
}

std::pair<uint32_t, uint32_t> random_ssrc_pair() {
  // Zero stands for not drawn yet, so both results are non-zero. If video is 7, an audio draw of 0
  // or 7 is thrown away and drawn again, which keeps the two distinct.
  uint32_t video = 0, audio = 0;
  while (video == 0) video = random_u32();
  while (audio == 0 || audio == video) audio = random_u32();
  return {video, audio};
}

}  // namespace tamarin::session
