#include "src/session/frame_loop.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/text.h"
#include "src/media/encode_gpu.h"
#include "src/session/accounting.h"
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
constexpr size_t kWindowEntries = 240;
constexpr size_t kInFlightPruneAt = 241;
constexpr int64_t kWindowAgeMs = 3'000;

class MfLoopEncoder final : public LoopEncoder {
 public:
  explicit MfLoopEncoder(media::OpenedEncoder e) : e_(std::move(e)) {}
  platform::Outcome<std::optional<media::EncoderEvent>> poll_event() override {
    return media::poll_encoder_event(*e_.events);
  }
  platform::Outcome<std::optional<media::EncodedOutput>> pull_output() override {
    return media::pull_encoder_output(*e_.transform);
  }
  platform::Status submit(const std::shared_ptr<gpu::Texture2D>& texture, int64_t t) override {
    return media::submit_frame(*e_.api, *e_.transform, e_.fps, media::nv12_surface(texture), t);
  }
  platform::Status force_keyframe() override {
    platform::mft::CodecApiPtr codec;
    platform::HRESULT hr = e_.transform->QueryCodecApi(&codec);
    if (platform::failed(hr)) return media::mf_error(hr);
    if (!codec) return platform::Status(platform::E_POINTER, "QueryInterface returned nothing");
    hr = codec->SetValue(platform::mft::CODECAPI_AVEncVideoForceKeyFrame, platform::mft::Variant::ui4(1));
    if (platform::failed(hr)) return media::mf_error(hr);
    return platform::Status::ok();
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
};

std::string one_decimal_seconds(int64_t ms) { return base::format("%.1f", static_cast<double>(ms) / 1000.0); }

int64_t whole_ms(base::Duration d) { return duration_cast<milliseconds>(d).count(); }
int64_t whole_s(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Encode times of the last three seconds, for the status record's percentiles.
struct EncodeTimeWindow {
  std::deque<std::pair<double, int64_t>> entries;  // (ms, monotonic ms stamp)
  void push(double ms, int64_t stamp) {
    if (!std::isfinite(ms)) return;
    while (entries.size() >= kWindowEntries) entries.pop_front();
    entries.emplace_back(ms, stamp);
  }
  void prune(int64_t now) {
    while (!entries.empty() && now - entries.front().second > kWindowAgeMs) entries.pop_front();
  }
  std::optional<double> percentile(double p) const {
    if (entries.empty()) return std::nullopt;
    std::vector<double> v;
    v.reserve(entries.size());
    for (auto& e : entries) v.push_back(e.first);
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::llround(static_cast<double>(v.size() - 1) * p))];
  }
};

// One run of the loop with all its state.
class Loop {
 public:
  explicit Loop(const FrameLoopInput& in) : in_(in), clock_(*in.clock) {}

  FrameLoopResult run() {
    base::Instant now = clock_.now();
    alive_timer_ = last_picture_ = next_keyframe_ = periodic_timer_ = now;
    go_live_ = in_.go_live == base::Instant{} ? now : in_.go_live;
    if (in_.encoder && in_.encoder->opened()) {
      auto* e = in_.encoder->opened();
      point_ = Point{e->width, e->height, e->fps, e->bitrate_bps};
      result_.start_point = result_.finish_point = result_.lowest_point = result_.highest_point = point_;
    }
    while (pass()) {
    }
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
    if (c_.frames_sent > 0 && now - periodic_timer_ >= in_.timing.periodic_every) periodic_pass(now);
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
      window_.push(std::chrono::duration<double, std::milli>(d).count(), mono_ms());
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
    for (auto unit : media::split_annex_b(out.bytes)) {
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

  // The periodic pass. The readings here are the plain ones the session can
  // take itself (rates between passes, the encode-time window, the receiver's
  // round trip); the bandwidth probe and the tuner hold the encoder's point.
  void periodic_pass(base::Instant now) {
    periodic_timer_ = now;
    result_.network_sampled = true;
    std::optional<uint64_t> arrived, no_slot, convert_errors, evicted;
    if (in_.pool) {
      auto g = in_.pool->lock();
      if (!g.poisoned()) {
        arrived = g->frames_arrived;
        no_slot = g->no_slot;
        convert_errors = g->convert_errors;
        evicted = g->ring.evicted;
      }
    }
    if (arrived) pool_arrived_ = *arrived;
    int64_t m = mono_ms();
    window_.prune(m);
    std::optional<double> capture_fps, send_bps;
    uint64_t video_bytes = in_.counters ? in_.counters->video_bytes.load() : 0;
    if (last_periodic_ms_ && m > *last_periodic_ms_) {
      double secs = static_cast<double>(m - *last_periodic_ms_) / 1000.0;
      if (pool_arrived_ >= last_arrived_) capture_fps = static_cast<double>(pool_arrived_ - last_arrived_) / secs;
      if (video_bytes >= last_video_bytes_)
        send_bps = static_cast<double>(video_bytes - last_video_bytes_) * 8.0 / secs;
    }
    last_periodic_ms_ = m;
    last_arrived_ = pool_arrived_;
    last_video_bytes_ = video_bytes;
    std::optional<double> rtt;
    if (in_.counters) rtt = receiver_report_snapshot(*in_.counters).rtt_ms;
    availability_ = rtt ? "AVAILABLE" : "PARTIAL";
    auto p50 = window_.percentile(0.5), p95 = window_.percentile(0.95);
    in_.status.write([&](Snapshot& s) {
      if (point_) s.operating = *point_;
      if (point_) s.ceiling = Point{point_->width, point_->height, point_->fps, 0};
      s.sent_frames = c_.frames_sent;
      s.frames_arrived = pool_arrived_;
      s.frames_encoded = c_.frames_encoded;
      s.dropped_stale = c_.dropped_stale;
      if (convert_errors) s.convert_errors = *convert_errors;
      if (evicted) s.slots_evicted = *evicted;
      s.capture_fps = capture_fps;
      s.encode_p50_ms = p50;
      s.encode_p95_ms = p95;
      s.rtt_ms = rtt;
      s.send_bps = send_bps;
      s.availability = availability_;
      s.probe_state = "unknown";
      s.pressure = "none";
      s.note = "holding";
      if (in_.counters) {
        s.video_packets = in_.counters->video_packets.load();
        s.video_bytes = in_.counters->video_bytes.load();
        s.audio_packets = in_.counters->audio_packets.load();
      }
    });
    (void)no_slot;
  }

  const FrameLoopInput& in_;
  const base::Clock& clock_;
  FrameLoopResult result_;
  FrameLoopCounters c_;
  std::unordered_map<int64_t, base::Instant> in_flight_;
  std::vector<uint64_t> encode_list_;
  EncodeTimeWindow window_;
  media::NalFraming framing_ = media::NalFraming::Unknown;
  media::ParameterSets sets_;
  base::Instant go_live_{}, alive_timer_{}, last_picture_{}, next_keyframe_{}, periodic_timer_{};
  bool picture_stalled_ = false;
  int64_t last_event_ms_ = 0, last_submission_ms_ = 0, baseline_ms_ = 0;
  bool event_flag_ = false, submission_flag_ = false;
  uint64_t pool_arrived_ = 0, last_arrived_ = 0, last_video_bytes_ = 0;
  std::optional<int64_t> last_periodic_ms_;
  std::string availability_;
  std::optional<Point> point_;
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

double sorted_percentile_ms(const std::vector<uint64_t>& v, double p) {
  if (v.empty()) return 0.0;
  auto index = static_cast<size_t>(std::llround(static_cast<double>(v.size() - 1) * p));
  return static_cast<double>(v[std::min(index, v.size() - 1)]) / 1000.0;
}

FrameLoopResult run_frame_loop(const FrameLoopInput& in) { return Loop(in).run(); }

}  // namespace tamarin::session
