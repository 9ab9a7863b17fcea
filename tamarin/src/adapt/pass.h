#pragma once
// The adaptation of a live stream, run by the frame loop's periodic pass:
// readings, bandwidth probe, autotune and the tune step, in that order, with
// the tuner's report lines. The frame loop writes the status from what a pass
// leaves here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tamarin/src/adapt/apply.h"
#include "tamarin/src/adapt/decide.h"
#include "tamarin/src/adapt/probe.h"
#include "tamarin/src/adapt/readings.h"

namespace tamarin::session {

// What one pass is given: the readings step's inputs, which carry everything
// the later steps need.
using PeriodicInputs = readings::ReadingsInputs;

struct PeriodicOutcome {
  readings::Readings readings;
  bandwidth::ProbeReport probe;
  std::string note;
  autotune::Pressure pressure = autotune::Pressure::none;
  Point ceiling;  // the cap rung's size and rate, bitrate 0
  tune::TuneStep step;
  // A new picture size or frame rate went into force with a lower (or higher) pixel rate.
  bool downgraded = false, upgraded = false;
};

class Adaptation {
 public:
  // `opening`: the point the encoder was opened with; `go_live_ms`: monotonic ms of go-live.
  Adaptation(const Point& opening, int64_t go_live_ms);

  // The encode-time window the frame loop's output path fills.
  readings::EncodeTimeWindow& window() { return window_; }

  // One periodic pass. Without an encoder (nothing to tune) the tune step is left out.
  PeriodicOutcome pass(const PeriodicInputs& in, media::OpenedEncoder* encoder, const tune::TuneHooks& hooks,
                       const std::function<void(std::string)>& log);

  const tune::TuneLedger& ledger() const { return ledger_; }
  bool sampled() const { return sampled_; }
  readings::Availability last_availability() const { return availability_; }
  bandwidth::ProbeState probe_state() const { return probe_.state; }
  bandwidth::ProbeOutcome last_probe() const { return probe_.last_probe; }
  const std::optional<autotune::AutotuneState>& autotune_state() const { return state_; }

 private:
  readings::EncodeTimeWindow window_;
  readings::ReadingStates states_;
  bandwidth::BandwidthProbe probe_;
  tune::TuneLedger ledger_;
  std::optional<autotune::AutotuneState> state_;
  std::optional<autotune::PrintedState> printed_;
  int64_t last_hold_ms_;
  bool sampled_ = false;
  readings::Availability availability_ = readings::Availability::UNAVAILABLE;
};

}  // namespace tamarin::session
