#pragma once
// The capabilities report (desktop_get_capabilities): which picture modes and
// codecs the engine offers and what evidence stands behind each. Everything but
// the hardware encoder counts is fixed by the build; the counts are taken once
// per run and kept in AppState::capabilities_cache.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"
#include "tamarin/modes.h"

namespace commands {

enum class Verdict : uint8_t { yes, no, unknown };
std::string_view verdict_word(Verdict v);

struct Mode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
};

struct Evidence {
  Verdict source_capable = Verdict::unknown;
  Verdict capture_sustains = Verdict::unknown;
  Verdict encoder_enumerated = Verdict::unknown;
  Verdict encoder_accepts_format = Verdict::unknown;
  Verdict synthetic_encode = Verdict::unknown;
  std::optional<double> encode_p95_ms;
  Verdict transport_codec_supported = Verdict::unknown;
  Verdict network_capacity = Verdict::unknown;
  Verdict receiver_decodes = Verdict::unknown;
  Verdict receiver_renders = Verdict::unknown;
  Verdict receiver_display_benefits = Verdict::unknown;
  Verdict modelled_in_tests = Verdict::unknown;
  Verdict validated_on_hardware = Verdict::unknown;
  std::vector<std::string> notes;

  // The twelve verdicts, in key order.
  std::array<Verdict, 12> verdicts() const;
};

struct ModeRow {
  Mode mode;
  std::string label;
  tamarin::ModeFamily family = tamarin::ModeFamily::production;
  Evidence evidence;
  bool production_eligible = false;
};

struct CodecCapability {
  std::string codec;
  Verdict encoder_available = Verdict::unknown;
  Verdict hardware_encode = Verdict::unknown;
  Verdict receiver_decode = Verdict::unknown;
  Verdict hardware_decode = Verdict::unknown;
  Verdict transport_supported = Verdict::unknown;
  Verdict sfu_supported = Verdict::unknown;
  Verdict negotiated = Verdict::unknown;
  std::optional<std::array<uint32_t, 2>> max_dimensions;  // width, height
  std::optional<uint32_t> max_fps;
  std::vector<std::string> notes;
};

struct Capabilities {
  std::vector<ModeRow> modes;
  std::vector<CodecCapability> codecs;
  EncoderCounts encoder_inventory;
  std::string note;
};

// ---- texts ----

inline constexpr std::string_view kCapabilitiesNote =
    "capability plumbing complete; no mode beyond the frozen V2 ladder is production enabled";
inline constexpr std::string_view kLadderNote = "on the frozen V2 ladder; proven live on the AMD path";
inline constexpr std::string_view kNotProbedNote =
    "not probed in this build; run tamarin-capability-probe for measured rows";
// The 95th-percentile encode time measured on the production ladder.
inline constexpr double kLadderEncodeP95Ms = 3.7;

// ---- the pieces ----

// Counts the hardware encoders on `api`: H.264, then HEVC, then AV1. A failed
// enumeration counts 0.
EncoderCounts count_encoders(platform::mft::Api& api);

// The counts of this run: the cached ones, or counted now (outside the cache
// lock) and stored when the lock is healthy. A poisoned lock counts every time
// and stores nothing.
EncoderCounts encoder_counts(AppState& state);

// The thirteenth check, not written: unknown without a time, else whether the
// time is strictly below 0.6 x (1000 / fps) ms (fps 0 counts as 1).
Verdict encode_time_check(std::optional<double> encode_p95_ms, uint32_t fps);

// "1920x1080@60".
std::string mode_label(uint32_t width, uint32_t height, uint32_t fps);

// One row per mode of `table`, in its order.
std::vector<ModeRow> mode_rows(const std::vector<tamarin::ModeSpec>& table, uint64_t h264_hardware);

// The three codec rows: H.264, HEVC, AV1.
std::vector<CodecCapability> codec_rows(const EncoderCounts& counts);

Capabilities build_capabilities(AppState& state);

base::json::Ordered to_json(Verdict v);
base::json::Ordered to_json(const Evidence& e);
base::json::Ordered to_json(const ModeRow& r);
base::json::Ordered to_json(const CodecCapability& c);
base::json::Ordered to_json(const EncoderCounts& c);
base::json::Ordered to_json(const Capabilities& c);

// Page command: the Capabilities record.
base::Result<base::json::Ordered> desktop_get_capabilities(AppState& state);

}  // namespace commands
