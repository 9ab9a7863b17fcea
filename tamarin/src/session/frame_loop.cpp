#include "src/session/frame_loop.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/text.h"
#include "src/media/encode_gpu.h"
#include "src/session/accounting.h"
#include "src/session/periodic.h"
#include "tamarin/media/preview.h"

namespace tamarin::session {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr size_t kEncodeListLimit = 20'000;
constexpr size_t kEncodeListDrop = 10'000;
constexpr size_t kInFlightPruneAt = 241;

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
  platform::Status submit(const std::shared_ptr<gpu::Texture2D>& texture, int64_t t) override {
    return media::submit_frame(*e_.api, *e_.transform, e_.fps, media::nv12_surface(texture), t);
  }
  platform::Status force_keyframe() override {
    if (tune::force_keyframe(*e_.transform)) return platform::Status::ok();
    return platform::Status(platform::E_FAIL, "the encoder would not force a keyframe");
  }
  platform::Status restart() override { return media::restart_encoder(e_); }
  void end_stream() override {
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

int64_t whole_ms(base::Duration d) { return duration_cast<milliseconds>(d).count(); }
int64_t whole_s(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// One run of the loop with all its state.
class Loop {
 public:
  explicit Loop(const FrameLoopInput& in) : in_(in), clock_(*in.clock) {}

  FrameLoopResult run() {
    base::Instant now = clock_.now();
    alive_timer_ = last_picture_ = next_keyframe_ = periodic_timer_ = now;
    go_live_ = in_.go_live == base::Instant{} ? now : in_.go_live;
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
    result_.counters = c_;
    result_.encode_times_us = std::move(encode_list_);
    result_.framing = framing_;
    return std::move(result_);
  }

 private:
  enum class After { Feed, NextPass, Leave };

  void stop(std::string reason, bool failed = false) {
    result_.stop_reason = std::move(reason);
    result_.failed = failed;
  }

  void log(std::string line) const {
    if (in_.log) in_.log(std::move(line));
  }

  FrameAccountingInputs accounting_inputs() const {
    FrameAccountingInputs a;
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
  bool pass() {
    // Stop check.
    if (!in_.running || !in_.running->load(std::memory_order_seq_cst)) {
      media::disable_preview();
      stop("you stopped it");
      return false;
    }
    // Link check; the status is written while the link lock is still held.
    if (in_.link) {
      auto g = in_.link->lock();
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
    // First frame, or the picture watchdog.
    if (c_.frames_sent == 0) {
      if (now - go_live_ >= in_.timing.no_frames) {
        stop(frame_accounting(accounting_inputs(), in_.source_label).verdict, true);
        return false;
      }
    } else {
      bool stalled_now = now - last_picture_ >= in_.timing.picture_stall;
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
    if (asked || due) {
      if (in_.encoder->force_keyframe().is_ok()) {
        if (asked) in_.keyframe_flag->take();
        if (due) next_keyframe_ = now + in_.timing.keyframe_every;
      }
    }
    // The encoder's event.
    int64_t ms = whole_ms(clock_.now() - go_live_);
    bool busy = false;
    auto ev = in_.encoder->poll_event();
    if (!ev.ok()) {
      stop("the encoder's events could not be read (" + media::error_text(ev.status) + ")", true);
      return false;
    }
    if (ev.value) {
      busy = true;
      const media::EncoderEvent& e = *ev.value;
      if (e.type == platform::mft::METransformHaveOutput) {
        auto out = in_.encoder->pull_output();
        c_.output_events += 1;
        if (out.ok() && out.value) {
          After a = output_path(*out.value, ms);
          in_.encoder->recycle(std::move(*out.value));
          if (a == After::Leave) return false;
          if (a == After::NextPass) return true;
        } else {
          note_event(ms);
          return true;
        }
      } else if (e.type == platform::mft::METransformNeedInput) {
        c_.need_input_events += 1;
        if (c_.input_credits != UINT32_MAX) c_.input_credits += 1;
        note_event(ms);
      } else {
        c_.last_other_event_status = static_cast<uint32_t>(e.status);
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
        auto g = in_.pool->lock();
        if (!g.poisoned()) taken = media::take_pending(*g);
      }
      if (!taken) {
        if (in_.pool) {
          auto g = in_.pool->lock();
          if (!g.poisoned()) media::evict_handed(*g);
        }
        c_.idle_passes += 1;
        break;
      }
      // The encoder on this build may do its work inside the submission, so the
      // encode time starts before the call rather than after it.
      base::Instant at = clock_.now();
      platform::Status s = in_.encoder->submit(taken->texture, taken->time);
      taken->texture.reset();
      if (s.is_ok()) {
        in_flight_[taken->time] = at;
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
    if (!busy) clock_.sleep_for(in_.timing.idle_sleep);
    return true;
  }

  void note_event(int64_t ms) {
    last_event_ms_ = ms;
    event_flag_ = true;
  }

  After output_path(media::EncodedOutput& out, int64_t ms) {
    c_.frames_encoded += 1;
    c_.encoded_bytes += out.bytes.size();
    c_.outputs_answered += 1;
    if (auto it = in_flight_.find(out.sample_time); it != in_flight_.end()) {
      base::Duration d = clock_.now() - it->second;
      in_flight_.erase(it);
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
      if (type == 7) media::note_parameter_set(sets_, true, unit);
      if (type == 8) media::note_parameter_set(sets_, false, unit);
    }
    if (sets_.changed) log("  the encoder changed its parameter sets");
    int64_t capture_us = 0;
    int64_t origin = 0;
    {
      auto g = in_.origin->lock();
      if (g.poisoned()) {
        note_event(ms);
        return After::NextPass;
      }
      origin = g->start;
      capture_us = (out.sample_time - origin) / 10;
    }
    if (in_.latest_video_time) in_.latest_video_time->store(out.sample_time);
    int64_t age = 0;
    {
      auto g = in_.origin->lock();
      if (!g.poisoned()) {
        int64_t now_us = (clock_.perf_100ns() - g->start) / 10;
        age = now_us - capture_us;
      }
    }
    int64_t stale_us = duration_cast<microseconds>(in_.timing.stale).count();
    if (age > stale_us && !out.clean_point) {
      c_.dropped_stale += 1;
    } else if (in_.write_video && in_.write_video(out.bytes, capture_us).ok()) {
      c_.frames_sent += 1;
      last_picture_ = clock_.now();
    }
    note_event(ms);
    return After::Feed;
  }

  // False when the stall ends the stream.
  bool stall_watchdog(int64_t ms) {
    int64_t stall_ms = whole_ms(in_.timing.stall);
    std::optional<std::string> stall;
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
    if (c_.restarted != 0) {
      stop("the encoder " + *stall + ", even after a restart", true);
      return false;
    }
    log("  encoder : " + *stall + "; restarting it");
    platform::Status s = in_.encoder->restart();
    if (!s.is_ok()) {
      stop("the encoder " + *stall + ", and would not take its own types back on restart (" +
               media::error_text(s) + ")",
           true);
      return false;
    }
    if (in_.pool) {
      auto g = in_.pool->lock();
      if (!g.poisoned()) media::release_all_slots(g->ring);
    }
    reset_encoder_accounting(ms);
    return true;
  }

  void reset_encoder_accounting(int64_t ms) {
    in_flight_.clear();
    c_.input_credits = 0;
    c_.outputs_answered = c_.frames_submitted;
    event_flag_ = submission_flag_ = false;
    baseline_ms_ = ms;
    c_.restarted += 1;
  }

  int64_t mono_ms() const { return clock_.perf_100ns() / 10'000; }

  // A flush dropped whatever the encoder held: its requests for input, the
  // frames in it and their ring slots are gone, and the watchdog watches it
  // afresh from now (without counting a restart).
  void forget_flushed_frames(int64_t ms) {
    if (in_.pool) {
      auto g = in_.pool->lock();
      if (!g.poisoned()) media::release_all_slots(g->ring);
    }
    in_flight_.clear();
    c_.input_credits = 0;
    c_.outputs_answered = c_.frames_submitted;
    event_flag_ = submission_flag_ = false;
    baseline_ms_ = ms;
  }

  tune::TuneHooks tune_hooks() {
    tune::TuneHooks h;
    h.log = [this](std::string line) { log(std::move(line)); };
    h.resize_pool = [this](uint32_t w, uint32_t hgt, uint32_t fps) -> platform::Status {
      if (!in_.pool) return platform::Status::ok();
      auto g = in_.pool->lock();
      if (g.poisoned()) return platform::Status(platform::E_FAIL, "pool lock poisoned");
      media::FramePool& p = *g;
      if (p.output_width != w || p.output_height != hgt) {
        platform::Status s = media::rebuild_frame_pool(p, w, hgt);
        if (!s.is_ok()) return s;
      }
      p.interval = fps == 0 ? 0 : 10'000'000 / static_cast<int64_t>(fps);
      return platform::Status::ok();
    };
    h.restart = [this]() -> platform::Status {
      platform::Status s = in_.encoder->restart();
      if (!s.is_ok()) return s;
      if (in_.pool) {
        auto g = in_.pool->lock();
        if (!g.poisoned()) media::release_all_slots(g->ring);
      }
      reset_encoder_accounting(whole_ms(clock_.now() - go_live_));
      return s;
    };
    return h;
  }

  // The periodic pass: readings, bandwidth probe, autotune, tune step, status
  // write. False when a failed restart of the tune step ends the stream.
  bool periodic_pass(base::Instant now) {
    periodic_timer_ = now;
    std::optional<uint64_t> cpu_readbacks, convert_errors, evicted;
    if (in_.pool) {
      auto g = in_.pool->lock();
      if (!g.poisoned()) {
        pool_arrived_ = g->frames_arrived;
        pool_no_slot_ = g->no_slot;
        pool_convert_errors_ = g->convert_errors;
      }
    }
    PeriodicInputs pi;
    pi.now_100ns = clock_.perf_100ns();
    pi.now_ms = pi.now_100ns / 10'000;
    std::optional<rtc::StatsReport> stats;
    if (in_.stats) stats = in_.stats();
    pi.stats = stats ? &*stats : nullptr;
    if (in_.counters) pi.reports = receiver_report_snapshot(*in_.counters);
    pi.frames_arrived = pool_arrived_;
    pi.no_slot = pool_no_slot_;
    pi.convert_errors = pool_convert_errors_;
    pi.encoded_bytes = c_.encoded_bytes;
    pi.frames_submitted = c_.frames_submitted;
    pi.capture_width = in_.capture_width;
    pi.capture_height = in_.capture_height;
    media::OpenedEncoder* encoder = in_.encoder ? in_.encoder->opened() : nullptr;
    PeriodicOutcome o = tuner_->pass(pi, encoder, tune_hooks(), [this](std::string line) { log(std::move(line)); });
    if (o.step.stop_reason) {
      stop(*o.step.stop_reason, true);
      return false;
    }
    if (o.step.flushed) forget_flushed_frames(whole_ms(clock_.now() - go_live_));
    if (in_.pool) {
      auto g = in_.pool->lock();
      if (!g.poisoned()) {
        cpu_readbacks = 0;  // the pool's converter reads nothing back through memory
        convert_errors = g->convert_errors;
        evicted = g->ring.evicted;
      }
    }
    const tune::TuneLedger& ledger = tuner_->ledger();
    const readings::Readings& r = o.readings;
    uint64_t unix_now = now_unix_ms(clock_);
    in_.status.write([&](Snapshot& s) {
      s.operating = ledger.in_force;
      s.ceiling = o.ceiling;
      s.sent_frames = c_.frames_sent;
      s.frames_arrived = pool_arrived_;
      s.frames_encoded = c_.frames_encoded;
      s.dropped_stale = c_.dropped_stale;
      if (cpu_readbacks) s.cpu_readbacks = *cpu_readbacks;
      if (convert_errors) s.convert_errors = *convert_errors;
      if (evicted) s.slots_evicted = *evicted;
      s.capture_fps = r.source.capture_fps;
      s.encode_p50_ms = r.encoder.encode_p50_ms;
      s.encode_p95_ms = r.encoder.encode_p95_ms;
      s.loss_fraction = r.network.loss_fraction;
      s.rtt_ms = r.network.rtt_ms;
      s.send_bps = r.send_bps;
      s.estimate_bps = o.probe.estimate;
      s.availability = readings::availability_text(r.availability);
      s.probe_state = readings::probe_state_text(static_cast<uint32_t>(o.probe.state));
      s.pressure = readings::pressure_text(static_cast<uint32_t>(o.pressure));
      s.note = o.note;
      s.bitrate_changes = ledger.bitrate_changes;
      s.resolution_changes = ledger.resolution_changes;
      s.fps_changes = ledger.fps_changes;
      s.refused = ledger.refused;
      s.blocked = ledger.blocked;
      s.lost = ledger.lost;
      s.refusals = tune::refusal_texts(ledger);
      if (o.downgraded) s.downgraded_at_ms = unix_now;
      if (o.upgraded) s.downgraded_at_ms.reset();
      if (in_.counters) {
        s.video_packets = in_.counters->video_packets.load();
        s.video_bytes = in_.counters->video_bytes.load();
        s.audio_packets = in_.counters->audio_packets.load();
      }
    });
    return true;
  }

  const FrameLoopInput& in_;
  const base::Clock& clock_;
  FrameLoopResult result_;
  FrameLoopCounters c_;
  std::unordered_map<int64_t, base::Instant> in_flight_;
  std::vector<uint64_t> encode_list_;
  std::optional<Adaptation> tuner_;
  media::NalFraming framing_ = media::NalFraming::Unknown;
  media::ParameterSets sets_;
  std::vector<media::Bytes> units_;  // the NAL units of the output being checked
  base::Instant go_live_{}, alive_timer_{}, last_picture_{}, next_keyframe_{}, periodic_timer_{};
  bool picture_stalled_ = false;
  int64_t last_event_ms_ = 0, last_submission_ms_ = 0, baseline_ms_ = 0;
  bool event_flag_ = false, submission_flag_ = false;
  uint64_t pool_arrived_ = 0, pool_no_slot_ = 0, pool_convert_errors_ = 0;
};

}  // namespace

std::unique_ptr<LoopEncoder> mf_loop_encoder(media::OpenedEncoder encoder) {
  return std::make_unique<MfLoopEncoder>(std::move(encoder));
}

std::string frames_unanswered_text(uint64_t frames, int64_t quiet_ms) {
  return "took " + std::to_string(frames) + " frame(s) and has said nothing for " + one_decimal_seconds(quiet_ms) +
         "s";
}

std::string no_input_request_text(int64_t since_ms) {
  return "has not asked for a frame in " + one_decimal_seconds(since_ms) + "s";
}

FrameLoopResult run_frame_loop(const FrameLoopInput& in) { return Loop(in).run(); }

}  // namespace tamarin::session
