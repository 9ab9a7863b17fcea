#pragma once
// The tuner: every periodic pass it picks the ladder point and the preset the
// encoder should run at. It starts as high as the bandwidth estimate allows,
// steps down when something has struggled for long enough (a cheaper preset
// first when the machine is the problem, then fewer bits, then a smaller
// rung), and steps up only after the stream has been settled with room to
// spare. Each pass ends with a note saying what it did and why.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamarin/src/adapt/ladder.h"
#include "tamarin/src/adapt/probe.h"
#include "tamarin/src/adapt/readings.h"
#include "tamarin/status.h"

namespace tamarin::autotune {

enum class Preset : uint8_t { speed = 0, balanced = 1, quality = 2 };
const char* preset_text(Preset p);

enum class Pressure : uint8_t { none = 0, latency = 1, machine = 2, network = 3, viewer = 4, source = 5 };

// "1280x720 @ 60, 3500 kbps"
std::string point_text(const Point& p);

struct Diagnosis {
  std::string text;
  Pressure pressure = Pressure::none;
  std::vector<std::string> viewers;  // struggling viewers (none are ever reported)
};

struct AutotuneState {
  std::optional<int64_t> pressure_since;
  std::optional<int64_t> settled_since;
  uint64_t bitrate = 0;
  int64_t last_size_change = 0;
  int64_t last_rate_change = 0;
  uint32_t rung = 0;
  Preset preset = Preset::quality;
  Pressure pressure = Pressure::none;
};

struct TuneTarget {
  LadderRung rung;
  uint32_t width = 0, height = 0, fps = 0;
  uint64_t bitrate = 0;
  Preset preset = Preset::quality;
};
TuneTarget tune_target(const AutotuneState& s);
// The target as a point, its bitrate limited to 200,000 .. 60,000,000 bit/s.
Point requested_point(const TuneTarget& t);

struct AutotuneInputs {
  readings::NetworkReadings network;  // available_bps carries the probe's estimate
  readings::SourceReadings source;
  readings::EncoderReadings encoder;
  bandwidth::ProbeReport probe;
  readings::Availability availability = readings::Availability::UNAVAILABLE;
};

uint32_t source_cap_rung(const AutotuneInputs& in);
std::optional<double> tuning_budget(const AutotuneInputs& in);
bool next_fps_ok(const AutotuneInputs& in, uint32_t fps);
uint64_t clamp_bitrate(double x, uint64_t floor, uint64_t ceiling);
Diagnosis diagnose(const AutotuneInputs& in, const LadderRung& rung, uint64_t bitrate);

struct AutotunePass {
  AutotuneState state;
  std::string note;
  TuneTarget target;
  bool started = false;  // this pass made the state
};

// One pass: the start when `state` is absent, otherwise the step rules.
AutotunePass autotune_pass(const std::optional<AutotuneState>& state, const AutotuneInputs& in, int64_t now_ms);

// ---- report lines ----

// The "  AUTOTUNE ACTIVE" block of the start.
std::vector<std::string> active_block(const Point& start, const AutotuneInputs& in, bool peak_control);

// What the "  AUTOTUNE" block was last printed with.
struct PrintedState {
  readings::Availability availability;
  bandwidth::ProbeState state;
  bandwidth::ProbeOutcome last_probe;
  bool operator==(const PrintedState&) const = default;
};

struct AutotuneBlockInputs {
  readings::Availability availability;
  std::optional<double> rtt_ms, loss, send_bps;
  bandwidth::ProbeReport probe;
  Point in_force;
  bool started = false;  // the tuner has made its start
};
std::vector<std::string> autotune_block(const AutotuneBlockInputs& in);

std::string evidence_line(Pressure pressure, const AutotuneInputs& in);
std::string hold_line(const std::string& note, const Point& in_force, std::optional<double> estimate,
                      bandwidth::ProbeState state);

}  // namespace tamarin::autotune
