#pragma once
// Checks on the encoder's H.264 output: whether it is Annex B (the only framing
// the video track sends), splitting an access unit into NAL units, and keeping
// the last sequence and picture parameter sets.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tamarin::media {

using Bytes = std::span<const uint8_t>;

enum class NalFraming : uint8_t { AnnexB = 0, Avcc = 1, Unknown = 2 };

// "AnnexB", "Avcc" or "Unknown".
std::string_view framing_name(NalFraming f);

struct ParameterSets {
  std::optional<std::vector<uint8_t>> sps;
  std::optional<std::vector<uint8_t>> pps;
  bool changed = false;
};

// Exactly one or more NAL units, each behind a non-zero 4-byte big-endian length.
bool is_length_prefixed(Bytes bytes);
NalFraming classify_framing(Bytes bytes);
// The NAL units of an Annex B access unit, in order, without their start codes.
std::vector<Bytes> split_annex_b(Bytes bytes);
// The same into `units` (cleared first; its capacity is kept, so a caller that
// splits every access unit of a stream into the same vector allocates nothing).
void split_annex_b(Bytes bytes, std::vector<Bytes>* units);
// Stores one SPS (is_sps) or PPS; a different set than the stored one sets `changed`.
void note_parameter_set(ParameterSets& record, bool is_sps, Bytes unit);

inline uint8_t nal_type(Bytes unit) { return unit.empty() ? 0 : unit[0] & 0x1F; }

}  // namespace tamarin::media
