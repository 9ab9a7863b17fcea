/*
 * Drives the live stream by repeating one pass until something ends it, then gathers the counters,
 * timings and tuner state into the result. A pass runs the stop, link, source and picture checks,
 * forces a keyframe if one is wanted, handles at most one encoder event, and then feeds pictures
 * from the pool. Each input request from the encoder adds a credit and each accepted picture
 * spends one, so the encoder sets the pace. Outputs go through output_path, and the stall watchdog
 * runs only when no credit is left.
 */
#include "tamarin/src/session/frame_loop.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/text.h"
#include "tamarin/src/encode/encode_gpu.h"
#include "tamarin/src/session/frame_loop_run.h"
#include "tamarin/media/preview.h"

namespace tamarin::session {

namespace {

// Adapts an opened Media Foundation transform to the interface the loop uses, and owns it. The
// output buffer circulates: pull_output gives up spare_, the loop reads the bytes, and recycle
// brings the buffer back for the next output.
class MfLoopEncoder final : public LoopEncoder {
 public:
  explicit MfLoopEncoder(media::OpenedEncoder e) : e_(std::move(e)) {}
  platform::Outcome<std::optional<media::EncoderEvent>> poll_event() override {
    return media::poll_encoder_event(*e_.events);
  }
  platform::Outcome<std::optional<media::EncodedOutput>> pull_output() override {
    return media::pull_encoder_output(*e_.transform, std::move(spare_));
  }
  void recycle(media::EncodedOutput&& done) override { spare_ = std::move(done.bytes); }
  platform::Hr submit(const std::shared_ptr<gpu::Texture2D>& texture, int64_t t) override {
    return media::submit_frame(*e_.api, *e_.transform, e_.fps, media::nv12_surface(texture), t);
  }
  platform::Hr force_keyframe() override {
    // A refusal becomes a failed result, which makes pass() keep the request and try again.
    if (tune::force_keyframe(*e_.transform)) return platform::Hr::ok();
    return platform::Hr(platform::E_FAIL, "the encoder would not force a keyframe");
  }
  platform::Hr restart() override { return media::restart_encoder(e_); }
  void end_stream() override {
    // The order matters: the transform must hear that no more input follows before it is told to
    // drain, and streaming ends last.
    e_.transform->ProcessMessage(platform::mft::MFT_MESSAGE_NOTIFY_END_OF_STREAM, nullptr);
    e_.transform->ProcessMessage(platform::mft::MFT_MESSAGE_COMMAND_DRAIN, nullptr);
    e_.transform->ProcessMessage(platform::mft::MFT_MESSAGE_NOTIFY_END_STREAMING, nullptr);
  }
  media::OpenedEncoder* opened() override { return &e_; }

 private:
  media::OpenedEncoder e_;
  std::vector<uint8_t> spare_;  // the last output's bytes, copied into again
};

std::string one_decimal_seconds(int64_t ms) { return base::format("%.1f", static_cast<double>(ms) / 1000.0); }

}  // namespace

namespace loop_run {

FrameLoopResult Loop::run() {
  base::Instant now = clock_.now();
  // next_keyframe_ starts at now, so a keyframe is due on the first pass that reaches that check.
  alive_timer_ = last_picture_ = next_keyframe_ = periodic_timer_ = now;
  // A default-constructed go_live means none was given. An earlier one makes the time already
  // spent count towards the no_frames limit.
  go_live_ = in_.go_live == base::Instant{} ? now : in_.go_live;
  // Stays default-constructed when the encoder has no opened transform behind it.
  Point opening;
  if (in_.encoder && in_.encoder->opened()) {
    auto* e = in_.encoder->opened();
    opening = Point{e->width, e->height, e->fps, e->bitrate_bps};
  }
  tuner_.emplace(opening, mono_ms());
  while (pass()) {
  }
  result_.network_sampled = tuner_->sampled();
  result_.ledger = tuner_->ledger();
  result_.availability = readings::availability_text(tuner_->last_availability());
  result_.probe_state = readings::probe_state_text(static_cast<uint32_t>(tuner_->probe_state()));
  if (tuner_->last_probe() != bandwidth::ProbeOutcome::none_yet)
    result_.last_probe = bandwidth::probe_outcome_text(tuner_->last_probe());
  // Picks up units that reached the wire after the last pass looked. It has to run before the
  // counters are copied into the result.
  note_sent(false);
  result_.counters = c_;
  result_.encode_times_us = std::move(encode_list_);
  result_.framing = framing_;
  // The result and the encode list are moved out of the members, so a Loop is good for one run.
  return std::move(result_);
}

FrameAccountingInputs Loop::accounting_inputs() const {
  FrameAccountingInputs a;
  // Without a pool, or with a poisoned lock, the pool's figures keep their defaults and the loop's
  // own counters are still filled in.
  if (in_.pool) {
    auto g = in_.pool->lock();
    if (!g.poisoned()) {
      const auto& p = *g;
      take_pool_counts(a, p);
    }
  }
  a.frames_sent = c_.frames_sent;
  a.need_input_events = c_.need_input_events;
  a.output_events = c_.output_events;
  a.other_events = c_.other_events;
  a.idle_passes = c_.idle_passes;
  a.frames_submitted = c_.frames_submitted;
  a.submit_failures = c_.submit_failures;
  a.outputs_answered = c_.outputs_answered;
  a.restarted = c_.restarted;
  a.other_event_seen = c_.other_event_seen;
  a.last_other_event_type = c_.last_other_event_type;
  a.last_other_event_status = c_.last_other_event_status;
  a.input_credits = c_.input_credits;
  return a;
}

// One pass; false when the loop ends.
bool Loop::pass() {
  // The loop's own chores up to the encoder's event (the checks, the periodic
  // pass, the keyframe request) are not the encoder's time: an encoder that
  // finished inside the submission would otherwise be charged for them.
  const base::Instant chores_began = clock_.now();
  // Stop check.
  if (!in_.running || !in_.running->load(std::memory_order_seq_cst)) {
    // Reached when the flag is cleared and also when no flag was supplied.
    media::disable_preview();
    stop("you stopped it");
    return false;
  }
  // Link check; the status is written while the link lock is still held.
  if (in_.link) {
    auto g = in_.link->lock();
    // This exception leaves the loop altogether, whereas a poisoned pool lock in this pass only
    // skips the step that needed it.
    if (g.poisoned()) throw std::runtime_error("the link state lock is poisoned");
    if (auto reason = link_lost_reason(*g)) {
      in_.status.write([&](Snapshot& s) { s.link_lost = *reason; });
      stop(*reason, true);
      return false;
    }
  }
  base::Instant now = clock_.now();
  // Alive checks.
  if (now - alive_timer_ >= in_.timing.alive_every) {
    alive_timer_ = now;
    if (in_.game_pid && in_.process_is_running && !in_.process_is_running(*in_.game_pid)) {
      stop("your game closed");
      return false;
    }
    if (in_.producer && !in_.producer->running.load(std::memory_order_relaxed)) {
      stop("your capture card or camera stopped sending");
      return false;
    }
  }
  // First frame, or the picture watchdog, on what reached the wire by now.
  note_sent(false);
  // Until a unit has been sent, only the no_frames limit applies, counted from go-live, and
  // passing it ends the stream. Afterwards the picture watchdog takes over, and it only reports.
  if (c_.frames_sent == 0) {
    if (now - go_live_ >= in_.timing.no_frames) {
      stop(frame_accounting(accounting_inputs(), in_.source_label).verdict, true);
      return false;
    }
  } else {
    bool stalled_now = now - last_picture_ >= in_.timing.picture_stall;
    // picture_stalled_ limits the status write and the log line to the change of state. With the
    // default 10 seconds and a last picture at 20 s, the stall is announced once at 30 s, and the
    // next picture announces the return.
    if (stalled_now && !picture_stalled_) {
      in_.status.write([](Snapshot& s) { s.picture_stalled = true; });
      log("  picture : nothing for " + std::to_string(whole_s(clock_.now() - last_picture_)) + "s. If " +
          in_.source_label + " is minimised, your Tarn is seeing a still image.");
      picture_stalled_ = true;
    } else if (!stalled_now && picture_stalled_) {
      in_.status.write([](Snapshot& s) { s.picture_stalled = false; });
      log("  picture : back");
      picture_stalled_ = false;
    }
  }
  // Periodic pass.
  if (c_.frames_sent > 0 && now - periodic_timer_ >= in_.timing.periodic_every && !periodic_pass(now))
    return false;
  // Keyframes.
  bool asked = in_.keyframe_flag && in_.keyframe_flag->requested();
  bool due = now >= next_keyframe_;
  // One call serves both reasons. The flag is taken and the schedule moved only on success, so a
  // refused keyframe is tried again next pass. A request at 1200 ms does not move a keyframe due
  // at 2000 ms.
  if (asked || due) {
    if (in_.encoder->force_keyframe().is_ok()) {
      if (asked) in_.keyframe_flag->take();
      if (due) next_keyframe_ = now + in_.timing.keyframe_every;
    }
  }
  // The encoder's event.
  discount_in_flight(clock_.now() - chores_began);
  // One reading, in milliseconds since go-live, serves as the event, submission and watchdog time
  // for the rest of the pass.
  int64_t ms = whole_ms(clock_.now() - go_live_);
  bool busy = false;
  auto ev = in_.encoder->poll_event();
  if (!ev.ok()) {
    stop("the encoder's events could not be read (" + media::error_text(ev.status) + ")", true);
    return false;
  }
  if (ev.value) {
    // An event makes the pass busy, so the next one follows without a sleep and a backlog of
    // events drains quickly.
    busy = true;
    const media::EncoderEvent& e = *ev.value;
    if (e.type == platform::mft::METransformHaveOutput) {
      auto out = in_.encoder->pull_output();
      c_.output_events += 1;
      if (out.ok() && out.value) {
        After a = output_path(*out.value, ms);
        // output_path reads these bytes by reference, so the buffer may be given back only after
        // it returns, and before either early exit.
        in_.encoder->recycle(std::move(*out.value));
        if (a == After::Leave) return false;
        if (a == After::NextPass) return true;
      } else {
        // The encoder has shown a sign of life, but outputs_answered stays as it was, so the frame
        // still counts as in flight.
        note_event(ms);
        return true;
      }
    } else if (e.type == platform::mft::METransformNeedInput) {
      c_.need_input_events += 1;
      // Saturates, because wrapping to 0 would throw away the requests still owed.
      if (c_.input_credits != UINT32_MAX) c_.input_credits += 1;
      note_event(ms);
    } else {
      c_.last_other_event_status = static_cast<uint32_t>(e.status);
      // A fault is logged but does not end the stream here; if the encoder then falls silent, the
      // stall watchdog deals with it.
      if (e.type == platform::mft::MEError)
        log(base::format("  encoder : reported a fault (0x%08x)", static_cast<unsigned>(e.status)));
      c_.other_events += 1;
      c_.other_event_seen = 1;
      c_.last_other_event_type = e.type;
      note_event(ms);
    }
  }
  // Feed.
  while (c_.input_credits > 0) {
    std::optional<media::TakenSlot> taken;
    if (in_.pool) {
      // The pool lock is released before the submission, which may take as long as an encode.
      auto g = in_.pool->lock();
      if (!g.poisoned()) taken = media::take_pending(*g);
    }
    if (!taken) {
      if (in_.pool) {
        auto g = in_.pool->lock();
        if (!g.poisoned()) media::evict_handed(*g);
      }
      // Counts passes where the encoder wanted a picture and none was waiting; passes without
      // credit are not included.
      c_.idle_passes += 1;
      break;
    }
    // The encoder on this build may do its work inside the submission, so the
    // encode time starts before the call rather than after it.
    base::Instant at = clock_.now();
    platform::Hr s = in_.encoder->submit(taken->texture, taken->time);
    taken->texture.reset();
    if (s.is_ok()) {
      // Keyed by sample time, which output_path looks up to work out the encode time.
      in_flight_[taken->time] = at;
      // Entries whose output never came would pile up. From this size on, those at least
      // in_flight_age old (60 seconds by default) are erased, while younger ones stay even above
      // the threshold.
      if (in_flight_.size() >= kInFlightPruneAt) {
        for (auto it = in_flight_.begin(); it != in_flight_.end();)
          it = at - it->second >= in_.timing.in_flight_age ? in_flight_.erase(it) : std::next(it);
      }
      c_.frames_submitted += 1;
      c_.input_credits -= 1;
      busy = true;
      last_submission_ms_ = ms;
      submission_flag_ = true;
    } else {
      // No output will come to release this slot, so it is released here. The credit is kept, and
      // the next pass can offer another picture.
      if (in_.pool) {
        auto g = in_.pool->lock();
        if (!g.poisoned()) media::release_slot(g->ring, taken->time);
      }
      c_.submit_failures += 1;
      break;
    }
  }
  // Stall watchdog.
  if (c_.input_credits == 0 && !stall_watchdog(ms)) return false;
  // Only a pass with neither an event nor an accepted picture waits. idle_wait can return early
  // when a picture arrives, which the clock's sleep cannot.
  if (!busy) {
    if (in_.idle_wait) in_.idle_wait(in_.timing.idle_sleep);
    else clock_.sleep_for(in_.timing.idle_sleep);
  }
  return true;
}

}  // namespace loop_run

std::unique_ptr<LoopEncoder> mf_loop_encoder(media::OpenedEncoder encoder) {
  return std::make_unique<MfLoopEncoder>(std::move(encoder));
}

// Returns a phrase without its subject, which stall_watchdog puts in front. For 3 frames and 3200
// ms it reads "took 3 frame(s) and has said nothing for 3.2s".
std::string frames_unanswered_text(uint64_t frames, int64_t quiet_ms) {
  return "took " + std::to_string(frames) + " frame(s) and has said nothing for " + one_decimal_seconds(quiet_ms) +
         "s";
}

std::string no_input_request_text(int64_t since_ms) {
  return "has not asked for a frame in " + one_decimal_seconds(since_ms) + "s";
}

FrameLoopResult run_frame_loop(const FrameLoopInput& in) { return loop_run::Loop(in).run(); }

}  // namespace tamarin::session
