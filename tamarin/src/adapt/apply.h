#pragma once
// Putting the tuner's decision into the running encoder, between frames: a
// bitrate alone changes in place through the codec settings; a new picture
// size or frame rate needs new media types, which an encoder may refuse. A
// refused shape is remembered so it is not asked for again at once (or ever,
// after repeated firm refusals); the previous types go back in, and an encoder
// whose previous types will not go back in is restarted at a point known to
// work. The ledger keeps the point in force, the extremes and the counts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"
#include "tamarin/src/adapt/decide.h"
#include "tamarin/src/encode/mft.h"
#include "tamarin/status.h"

namespace tamarin::tune {

using autotune::Preset;

// The codes of an encoder that will not take the picture at all.
bool listed_refusal(uint32_t code);

struct RefusalEntry {
  uint32_t width = 0, height = 0, fps = 0;
  uint32_t refusals = 0;
  uint32_t firm_refusals = 0;
  std::optional<uint32_t> code;
  bool transient = false;
  bool restored = false;
  bool given_up = false;
  int64_t retry_at = 0;  // monotonic ms, while not given up
};

struct TuneLedger {
  std::vector<RefusalEntry> entries;
  Point in_force, opening, lowest, highest;
  uint32_t bitrate_changes = 0, resolution_changes = 0, fps_changes = 0, refused = 0, blocked = 0, lost = 0;
  Preset preset = Preset::quality;
};
// The ledger at go-live for an encoder opened at `opening`.
TuneLedger new_ledger(const Point& opening);

// lowest / highest := the point in force when its pixel rate is strictly lower / higher.
void track_extremes(TuneLedger& ledger);
// width x height x max(fps, 1)
uint64_t pixel_rate(const Point& p);

// "no code", or "0x" and eight upper-case hex digits.
std::string code_text(std::optional<uint32_t> code);
// "the driver will not take this picture" or "the driver could not change at the time".
const char* driver_text(bool transient);
// "1280x720@60 refused 2 time(s), last the driver ... 0xC00D36B4", one per entry.
std::vector<std::string> refusal_texts(const TuneLedger& ledger);
// The report's "  refusal        : " lines.
std::vector<std::string> refusal_report_lines(const TuneLedger& ledger);

// Bit n: rung n's shape is given up on or waiting for its retry time.
readings::RungMask rung_mask(const TuneLedger& ledger, int64_t now_ms);

// ---- the encoder ----

// Asks for a keyframe through the codec settings; false on any failure.
bool force_keyframe(platform::mft::Transform& transform);
// The mean bitrate (and, with the peak control, the peak at 1.25x); false changes nothing.
bool set_mean_bitrate(media::OpenedEncoder& encoder, uint32_t bitrate);

struct ShapeOutcome {
  enum Kind { applied, bitrate_not_taken, refused } kind = applied;
  uint32_t code = 0;
  bool transient = false;
  bool restored = false;
  bool flushed = false;  // the encoder was flushed: the frames and requests it held are gone
};
ShapeOutcome apply_shape(media::OpenedEncoder& encoder, uint32_t width, uint32_t height, uint32_t fps,
                         uint32_t bitrate);

// ---- one tune step ----

struct TuneOutcome {
  enum Kind { none, bitrate_applied, shape_applied, retained_previous, blocked, preset_changed, state_unknown };
  enum Refused { bitrate, format, preset };
  Kind kind = none;
  Refused refused_kind = bitrate;
  Point old_point, requested, in_force;
  bool keyframe_requested = false;
  std::optional<uint32_t> code;
  bool transient = false;
  bool given_up = false;
  Preset old_preset = Preset::quality, new_preset = Preset::quality;
};

// What the step needs of the frame loop.
struct TuneHooks {
  // Under the pool lock: the converter and ring to the new size, pacing to the new rate.
  std::function<platform::Hr(uint32_t width, uint32_t height, uint32_t fps)> resize_pool;
  // The encoder restarted at its own types, handed-out slots released, accounting reset.
  std::function<platform::Hr()> restart;
  std::function<void(std::string)> log;
};

struct TuneStep {
  TuneOutcome main;
  std::optional<TuneOutcome> preset;
  bool set_back = false;  // the tuner's state goes back to the point in force
  bool restarted = false;
  bool flushed = false;                    // some call of the step flushed the encoder
  std::optional<std::string> stop_reason;  // a restart after a lost configuration failed
  bool reported() const { return main.kind != TuneOutcome::none || preset.has_value(); }
};

TuneStep tune_step(TuneLedger& ledger, media::OpenedEncoder& encoder, const Point& requested, Preset preset,
                   int64_t now_ms, const TuneHooks& hooks);

// The "  tune:" block of one outcome.
std::vector<std::string> tune_report(const std::string& note, const TuneOutcome& outcome);

}  // namespace tamarin::tune
