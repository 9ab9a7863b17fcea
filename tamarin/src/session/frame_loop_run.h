#pragma once
// The frame loop's run, its state and its steps in files by concern: the pass
// itself (frame_loop.cpp), the output path and the encoder's watchdog
// (frame_loop_output.cpp), the periodic pass with the tune step's hooks
// (frame_loop_periodic.cpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamarin/src/session/accounting.h"
#include "tamarin/src/session/frame_loop.h"
#include "tamarin/src/adapt/pass.h"

namespace tamarin::session::loop_run {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr size_t kEncodeListLimit = 20'000;
constexpr size_t kEncodeListDrop = 10'000;
constexpr size_t kInFlightPruneAt = 241;

inline int64_t whole_ms(base::Duration d) { return duration_cast<milliseconds>(d).count(); }
inline int64_t whole_s(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// One run of the loop with all its state.
class Loop {
 public:
  explicit Loop(const FrameLoopInput& in) : in_(in), clock_(*in.clock) {}

  FrameLoopResult run();

 private:
  enum class After { Feed, NextPass, Leave };

  void stop(std::string reason, bool failed = false) {
    result_.stop_reason = std::move(reason);
    result_.failed = failed;
  }

  void log(std::string line) const {
    if (in_.log) in_.log(std::move(line));
  }

  FrameAccountingInputs accounting_inputs() const;
  // One pass; false when the loop ends.
  bool pass();

  void note_event(int64_t ms) {
    last_event_ms_ = ms;
    event_flag_ = true;
  }

  // Moves the start of every picture in the encoder on by `chores`.
  void discount_in_flight(base::Duration chores) {
    if (chores <= base::Duration::zero()) return;
    for (auto& [time, submitted] : in_flight_) submitted += chores;
  }

  After output_path(media::EncodedOutput& out, int64_t ms);
  // Brings the sent count and the last-picture instant up to what reached the
  // wire; `written` says that a unit was just written (what counts when the send
  // path puts every unit written on the wire at once).
  void note_sent(bool written);
  // False when the stall ends the stream.
  bool stall_watchdog(int64_t ms);
  void reset_encoder_accounting(int64_t ms);
  // A flush dropped whatever the encoder held: its requests for input, the
  // frames in it and their ring slots are gone, and the watchdog watches it
  // afresh from now (without counting a restart).
  void forget_flushed_frames(int64_t ms);

  int64_t mono_ms() const { return clock_.perf_100ns() / 10'000; }

  tune::TuneHooks tune_hooks();
  // The periodic pass: readings, bandwidth probe, autotune, tune step, status
  // write. False when a failed restart of the tune step ends the stream.
  bool periodic_pass(base::Instant now);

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

}  // namespace tamarin::session::loop_run
