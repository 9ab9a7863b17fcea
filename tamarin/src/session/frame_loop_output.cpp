/*
 * Takes each encoded output from accounting to the wire, and decides when a silent encoder is
 * restarted or given up. An output first settles its encode time and pool slot, then passes the
 * framing check, and is finally sent or dropped by age. The watchdog treats submitted minus
 * answered frames as those still inside the encoder, so whatever empties the encoder must also
 * make those two counters equal.
 */
#include "tamarin/src/session/frame_loop_run.h"

#include <algorithm>

#include "tamarin/src/encode/h264.h"

namespace tamarin::session::loop_run {

namespace {

// How long an output sent now may still take to reach the wire: what is left of its
// age bound. Clean points have none (they are never dropped for age).
std::optional<std::chrono::steady_clock::time_point> wire_limit(bool clean_point, int64_t age_us, int64_t stale_us) {
  // With a bound of 250 ms, an output aged 100 ms gets a limit 150 ms from now. A negative age
  // counts as 0, so the limit is never further off than the bound itself.
  if (clean_point) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::microseconds(stale_us - std::max<int64_t>(age_us, 0));
}

}  // namespace

// Returns Leave when the framing is wrong, NextPass when the capture origin cannot be read, and
// Feed otherwise, even if the output was dropped as stale.
Loop::After Loop::output_path(media::EncodedOutput& out, int64_t ms) {
  c_.frames_encoded += 1;
  c_.encoded_bytes += out.bytes.size();
  c_.outputs_answered += 1;
  // An output with no recorded submission, for example after a reset cleared the map, still counts
  // as answered but gives no encode time.
  if (auto it = in_flight_.find(out.sample_time); it != in_flight_.end()) {
    base::Duration d = clock_.now() - it->second;
    in_flight_.erase(it);
    // Drops a block of the oldest entries at once, so the remaining ones are not shifted on every
    // push.
    if (encode_list_.size() >= kEncodeListLimit)
      encode_list_.erase(encode_list_.begin(), encode_list_.begin() + kEncodeListDrop);
    encode_list_.push_back(static_cast<uint64_t>(duration_cast<microseconds>(d).count()));
    tuner_->window().push(std::chrono::duration<double, std::milli>(d).count(), mono_ms());
  }
  if (in_.pool) {
    auto g = in_.pool->lock();
    if (!g.poisoned()) media::release_slot(g->ring, out.sample_time);
  }
  if (framing_ == media::NalFraming::Unknown) {
    framing_ = media::classify_framing(out.bytes);
    // The first output decides: framing that stays Unknown ends the stream just as a wrong format
    // does.
    if (framing_ != media::NalFraming::AnnexB) {
      std::string name(media::framing_name(framing_));
      log("  the encoder is not producing Annex B (" + name +
          "); refusing to send bytes a viewer cannot decode");
      stop("the encoder is not producing Annex B (" + name + ")", true);
      return After::Leave;
    }
  }
  sets_.changed = false;
  media::split_annex_b(out.bytes, &units_);
  for (auto unit : units_) {
    uint8_t type = media::nal_type(unit);
    // In H.264, NAL types 7 and 8 are the sequence and picture parameter sets.
    if (type == 7) media::note_parameter_set(sets_, true, unit);
    if (type == 8) media::note_parameter_set(sets_, false, unit);
  }
  if (sets_.changed) log("  the encoder changed its parameter sets");
  int64_t capture_us = 0;
  int64_t origin = 0;
  {
    auto g = in_.origin->lock();
    if (g.poisoned()) {
      // Without the origin there is no capture time to send with, so this output is skipped,
      // though the encoder still counts as alive.
      note_event(ms);
      return After::NextPass;
    }
    origin = g->start;
    // Both times are in 100-ns units, so dividing by 10 gives microseconds: 12,500,000 with an
    // origin of 10,000,000 becomes 250,000 µs.
    capture_us = (out.sample_time - origin) / 10;
  }
  if (in_.latest_video_time) in_.latest_video_time->store(out.sample_time);
  // Stays 0 if the lock is found poisoned below, so the output is then treated as fresh.
  int64_t age = 0;
  {
    auto g = in_.origin->lock();
    if (!g.poisoned()) {
      int64_t now_us = (clock_.perf_100ns() - g->start) / 10;
      age = now_us - capture_us;
    }
  }
  int64_t stale_us = duration_cast<microseconds>(in_.timing.stale).count();
  // An age equal to the bound is still sent. Clean points pass at any age because a decoder can
  // start afresh from them.
  if (age > stale_us && !out.clean_point) {
    c_.dropped_stale += 1;
  } else if (in_.video) {
    note_sent(in_.video->write_video_by(out.bytes, capture_us, wire_limit(out.clean_point, age, stale_us)).ok());
  }
  note_event(ms);
  return After::Feed;
}

void Loop::note_sent(bool written) {
  // When the outlet keeps its own count of units on the wire, that total replaces ours and written
  // is ignored. This is why callers pass false just to refresh the figures. The max keeps
  // last_picture_ from moving backwards.
  if (auto on_wire = in_.video ? in_.video->video_units_on_wire() : std::nullopt) {
    c_.frames_sent = on_wire->units;
    if (on_wire->last) last_picture_ = std::max(last_picture_, *on_wire->last);
    return;
  }
  if (!written) return;
  c_.frames_sent += 1;
  last_picture_ = clock_.now();
}

// False when the stall ends the stream.
bool Loop::stall_watchdog(int64_t ms) {
  int64_t stall_ms = whole_ms(in_.timing.stall);
  std::optional<std::string> stall;
  // With frames in flight, silence runs from the later of the last event and the last submission:
  // 10,000 and 12,000 ms with the default 3-second limit give a stall at 15,000. With none in
  // flight, only an encoder that has sent no event since the baseline is stalled.
  if (c_.frames_submitted > c_.outputs_answered) {
    uint64_t in_flight = c_.frames_submitted - c_.outputs_answered;
    int64_t ref = baseline_ms_;
    if (event_flag_ && submission_flag_)
      ref = std::max(last_event_ms_, last_submission_ms_);
    else if (event_flag_)
      ref = last_event_ms_;
    else if (submission_flag_)
      ref = last_submission_ms_;
    if (ms - ref >= stall_ms) stall = frames_unanswered_text(in_flight, ms - ref);
  } else if (!event_flag_ && ms - baseline_ms_ >= stall_ms) {
    stall = no_input_request_text(ms - baseline_ms_);
  }
  if (!stall) return true;
  // One restart is allowed per run; a second stall ends the stream.
  if (c_.restarted != 0) {
    stop("the encoder " + *stall + ", even after a restart", true);
    return false;
  }
  log("  encoder : " + *stall + "; restarting it");
  platform::Hr s = in_.encoder->restart();
  if (!s.is_ok()) {
    stop("the encoder " + *stall + ", and would not take its own types back on restart (" +
             media::error_text(s) + ")",
         true);
    return false;
  }
  if (in_.pool) {
    auto g = in_.pool->lock();
    // The restarted encoder will not return the frames it held, so no output would ever free their
    // slots.
    if (!g.poisoned()) media::release_all_slots(g->ring);
  }
  reset_encoder_accounting(ms);
  return true;
}

void Loop::reset_encoder_accounting(int64_t ms) {
  in_flight_.clear();
  c_.input_credits = 0;
  // Nothing is in flight any more: 120 submitted and 117 answered becomes 120 and 120. From here
  // on the counter includes frames that were written off.
  c_.outputs_answered = c_.frames_submitted;
  event_flag_ = submission_flag_ = false;
  baseline_ms_ = ms;
  c_.restarted += 1;
}

// A flush dropped whatever the encoder held: its requests for input, the
// frames in it and their ring slots are gone, and the watchdog watches it
// afresh from now (without counting a restart).
void Loop::forget_flushed_frames(int64_t ms) {
  if (in_.pool) {
    auto g = in_.pool->lock();
    if (!g.poisoned()) media::release_all_slots(g->ring);
  }
  in_flight_.clear();
  c_.input_credits = 0;
  c_.outputs_answered = c_.frames_submitted;
  // With both flags clear the watchdog measures from baseline_ms_, giving the encoder a full stall
  // interval to ask for input again.
  event_flag_ = submission_flag_ = false;
  baseline_ms_ = ms;
}

}  // namespace tamarin::session::loop_run
